// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/workspace.h"

#include <QtGlobal>

#include <functional>
#include <optional>

// Key codes and modifier masks of synthetic keystrokes. They follow the Macintosh
// virtual key codes and event flag masks, which the rest of the code speaks; the backend
// maps them to the local keyboard (Command becomes Control on X11).
namespace KeyCode {
inline constexpr quint16 kA = 0;
inline constexpr quint16 kC = 8;
inline constexpr quint16 kV = 9;
inline constexpr quint16 kX = 7;
inline constexpr quint16 kZ = 6;
inline constexpr quint16 kReturn = 36;
inline constexpr quint16 kTab = 48;
inline constexpr quint16 kSpace = 49;
inline constexpr quint16 kDelete = 51;
inline constexpr quint16 kEscape = 53;
inline constexpr quint16 kInsert = 114; // the Help key's code
inline constexpr quint16 kHome = 115;
inline constexpr quint16 kForwardDelete = 117;
inline constexpr quint16 kEnd = 119;
inline constexpr quint16 kLeftArrow = 123;
inline constexpr quint16 kRightArrow = 124;
inline constexpr quint16 kDownArrow = 125;
inline constexpr quint16 kUpArrow = 126;
} // namespace KeyCode

namespace KeyFlag {
inline constexpr quint64 kShift = 0x20000;
inline constexpr quint64 kControl = 0x40000;
inline constexpr quint64 kOption = 0x80000;
inline constexpr quint64 kCommand = 0x100000;
} // namespace KeyFlag

// Posts one synthetic key stroke (down, then up) to the focused application.
class KeySender {
public:
    virtual ~KeySender() = default;

    // Sends key down then key up for `keyCode` with exactly the modifiers in `flags`.
    // A stroke that cannot be made is skipped; nothing is reported.
    virtual void send(quint16 keyCode, quint64 flags) = 0;
    // The application has taken the text of the last paste stroke (or stopped being
    // waited for): whatever the stroke borrowed (a terminal's primary selection) goes back.
    virtual void pasteFinished() {}
    // Whether strokes reach `target` at all (in a Wayland session XTest reaches XWayland
    // windows only). Without a way to type, the answer is left on the clipboard for the
    // user to paste.
    virtual bool reaches(const std::optional<RunningApplication>& target) const
    {
        (void)target;
        return true;
    }
    // Whether strokes that do not reach `target` now would once the desktop allows it (a
    // question it asks the user when asked, such as GNOME's remote-control dialog); false
    // where asking cannot help (no way at all, or the user said no).
    virtual bool canAskToReach(const std::optional<RunningApplication>& target) const
    {
        (void)target;
        return false;
    }
    // Asks the desktop to let strokes through; `answered` runs once on this thread when
    // the desktop has answered, whatever the answer (see reaches()).
    virtual void askToReach(std::function<void()> answered) { answered(); }
};
