// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <vector>

// Synthetic keystrokes as Linux input (evdev) key codes, the codes Wayland compositors and
// the RemoteDesktop portal take.
namespace EvdevStroke {

// The evdev code of a macOS virtual key code (see KeyCode); 0 for keys we never send.
quint32 code(quint16 keyCode);

struct Key {
    quint32 code = 0;
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
};

// One stroke for a compositor that keeps a single keyboard state: the modifier keys of
// `flags` go down (Command is Control, as on X11), the key down and up, the modifiers up
// in reverse order. Empty when the key has no evdev code.
std::vector<Key> keys(quint16 keyCode, quint64 flags);

} // namespace EvdevStroke
