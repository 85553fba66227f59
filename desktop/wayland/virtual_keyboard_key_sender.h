// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/key_sender.h"

#include <memory>

class WaylandConnection;
struct zwp_virtual_keyboard_v1;
struct xkb_keymap;

// Synthetic keystrokes through the virtual-keyboard protocol of wlroots compositors
// (zwp_virtual_keyboard_v1): they reach the focused window, native Wayland or XWayland.
// The keyboard gets a whole keymap of its own (the default layout), so its keycodes
// (real evdev codes) mean the same key in every layout the user has. Its modifier state is
// its own too: keys the user still holds on the real keyboard do not join the stroke.
class VirtualKeyboardKeySender : public KeySender {
public:
    // Null when the compositor offers no virtual keyboard.
    static std::shared_ptr<VirtualKeyboardKeySender> create(std::shared_ptr<WaylandConnection> connection);
    ~VirtualKeyboardKeySender() override;

    void send(quint16 keyCode, quint64 flags) override;

private:
    VirtualKeyboardKeySender(std::shared_ptr<WaylandConnection> connection, zwp_virtual_keyboard_v1* keyboard,
                             xkb_keymap* keymap);
    void key(quint32 code, bool down);

    std::shared_ptr<WaylandConnection> m_connection;
    zwp_virtual_keyboard_v1* m_keyboard = nullptr;
    xkb_keymap* m_keymap = nullptr;
};
