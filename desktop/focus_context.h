// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/desktop_services.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// What the user lets capture read from an application, by the name the panel shows for it
// (RunningApplication::localizedName, compared without regard to case and surrounding
// blanks).
struct CaptureRules {
    // From these only the selection is read, never the text around it.
    QStringList noContextApps;
    // From these nothing is read at all (no selection, no text, no copy), as from a
    // password field.
    QStringList noCaptureApps;

    bool operator==(const CaptureRules&) const = default;

    static bool names(const QStringList& list, const std::optional<QString>& name);
    // The names trimmed, with blanks and repeats (in any case) dropped.
    static QStringList cleaned(const QStringList& names);
};

// What the user was looking at when the panel opened: the application with the focus,
// its selection and the text around it. A plain value, copied freely.
struct FocusContext {
    // At most this many user-perceived characters are kept before and after the selection.
    static constexpr int kMaxBefore = 3000;
    static constexpr int kMaxAfter = 1000;
    // How long the copy fallback waits for the clipboard to change, and how often it looks.
    static constexpr std::chrono::milliseconds kCopyDeadline{250};
    static constexpr std::chrono::milliseconds kCopyPoll{20};
    // A copy that lands after kCopyDeadline (a busy application) is still looked for this
    // long, so that the user's clipboard can be put back over it.
    static constexpr std::chrono::milliseconds kLateCopyWindow{3000};

    std::optional<RunningApplication> app;
    // Never an empty string.
    std::optional<QString> selection;
    // May be empty (selection at the start / end); absent when the text could not be read.
    std::optional<QString> before;
    std::optional<QString> after;

    // Why less than usual was read.
    enum class Withheld {
        Nothing,       // whatever could be read was read
        Context,       // the application is on noContextApps: no text around the selection
        Everything,    // the application is on noCaptureApps: nothing read
        PasswordField, // a password field has the focus: nothing read
    };
    Withheld withheld = Withheld::Nothing;

    // Whether nothing at all was read because of what has the focus (a password field, or
    // an application the user keeps everything of to itself).
    bool isPrivate() const { return withheld == Withheld::Everything || withheld == Withheld::PasswordField; }

    bool operator==(const FocusContext&) const = default;

    // Records the focused application, its selection and surroundings. Never fails; runs
    // on the main thread and, in the copy fallback, keeps its event loop turning while it
    // waits at most kCopyDeadline. When the copy lands later (within kLateCopyWindow) the
    // user's clipboard is put back over it and `onLateSelection` receives the copied
    // selection with the text around it (absent where accessibility does not show it
    // there), on the main thread, after capture() has returned.
    //
    // A selection taken otherwise than from accessibility (copied, or the primary selection)
    // keeps the text before and after only where accessibility shows it: at the reported
    // range, or beside the caret. Applications whose copy key is a command of theirs
    // (desktop.appKeys) are never sent it.
    //
    // `rules` decide before the first question to the application what may be asked of it.
    static FocusContext capture(const DesktopServices& desktop, const CaptureRules& rules,
                                std::function<void(const FocusContext& late)> onLateSelection = {});
    static FocusContext capture(const DesktopServices& desktop,
                                std::function<void(const FocusContext& late)> onLateSelection = {})
    {
        return capture(desktop, CaptureRules{}, std::move(onLateSelection));
    }
    // Stops looking for a late copy (the activation it was made for has ended: a copy
    // from now on is the user's own).
    static void stopWatchingLateCopy();
};
