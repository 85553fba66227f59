// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/desktop_services.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// Synthetic keystrokes and pasting a text into an application. Holds no state.
namespace Keystroke {

// Delay from insert() to the paste stroke.
inline constexpr std::chrono::milliseconds kPasteDelay{120};
// Earliest time from insert() to putting the previous clipboard back.
inline constexpr std::chrono::milliseconds kRestoreDelay{720};
// Where the clipboard tells reads apart, the previous contents come back only once the
// target has read the answer (a terminal may ask "paste this?" first), looked for this
// often, and at the latest after kRestoreLimit.
inline constexpr std::chrono::milliseconds kRestorePoll{20};
inline constexpr std::chrono::milliseconds kRestoreLimit{10000};

// One stroke (down, then up) of `keyCode` with `flags` to the focused application.
void send(const DesktopServices& desktop, quint16 keyCode, quint64 flags);

// Puts `text` on the clipboard, activates `into` (when given), pastes after kPasteDelay
// with the application's paste key (desktop.appKeys; where it has none, the text is
// left on the clipboard and nothing else happens)
// and puts the previous clipboard contents (every format) back after kRestoreDelay, once
// the target has read the text (at the latest after kRestoreLimit). An empty clipboard
// stays with the text, and nothing is put back over a clipboard someone wrote in the
// meantime. Returns at once; the later steps run on the calling (main)
// thread's event loop.
// `onTargetWindow` is told (once) when, after the paste, a window of the target's own
// process is in front of it: the target asks something about the paste (a spreadsheet's
// text import); the user's clipboard still comes back at the latest after kRestoreLimit.
void insert(const DesktopServices& desktop, const QString& text,
            const std::optional<RunningApplication>& into,
            std::function<void(const RunningApplication& window)> onTargetWindow = {});

} // namespace Keystroke
