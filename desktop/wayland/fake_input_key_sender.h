// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/key_sender.h"

#include <functional>
#include <memory>

class WaylandConnection;
struct org_kde_kwin_fake_input;

// Synthetic keystrokes through KWin's fake-input protocol (org_kde_kwin_fake_input,
// version 4 and later): they reach the focused window, native Wayland or XWayland. KWin
// offers the protocol to programs whose desktop entry lists it in
// X-KDE-Wayland-Interfaces (ours does). The keys are evdev codes of KWin's own keymap.
class FakeInputKeySender : public KeySender {
public:
    // Null when the compositor offers no fake input with keyboard keys.
    static std::shared_ptr<FakeInputKeySender> create(std::shared_ptr<WaylandConnection> connection);
    ~FakeInputKeySender() override;

    void send(quint16 keyCode, quint64 flags) override;

    // While `held` says true, strokes are dropped: KWin counts a global shortcut as let
    // go as soon as any other key changes its one keyboard state, so a stroke sent while
    // our hot key is held (the copy fallback of a hold) would end the hold at once.
    void setHotKeyHeld(std::function<bool()> held) { m_held = std::move(held); }

private:
    FakeInputKeySender(std::shared_ptr<WaylandConnection> connection, org_kde_kwin_fake_input* input);
    void key(quint32 code, bool down);

    std::shared_ptr<WaylandConnection> m_connection;
    org_kde_kwin_fake_input* m_input = nullptr;
    std::function<bool()> m_held;
};
