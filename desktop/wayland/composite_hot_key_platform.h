// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/hot_key_platform.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

// Several hot-key backends at once, for a Wayland session where each reaches other
// windows (the compositor's own binding for native windows, XGrabKey for XWayland ones).
// The first backend is the primary one: a registration counts as accepted when it accepts
// (a combination it refuses would miss native windows), and the others register as well
// where they can. The events of every backend go to the one handler. Backends report their own presses and
// releases, and a key reaches only one of them at a time (the compositor consumes a key it binds).
class CompositeHotKeyPlatform : public HotKeyPlatform {
public:
    explicit CompositeHotKeyPlatform(std::vector<std::shared_ptr<HotKeyPlatform>> backends);

    std::optional<Ref> installEventHandler(Handler handler) override;
    Registration registerHotKey(quint32 keyCode, quint32 modifiers, Identifier identifier) override;
    void unregisterHotKey(Ref ref) override;
    void endActiveGrab() override;

    // Puts `backend` in the primary's place (a shortcuts portal that failed late gives way
    // to the next way). The old primary's registrations end with it: register again.
    void setPrimary(std::shared_ptr<HotKeyPlatform> backend);

    // The status each backend gave the last registration, in backend order.
    const std::vector<int>& lastStatuses() const { return m_lastStatuses; }

private:
    bool installOn(size_t index);

    std::vector<std::shared_ptr<HotKeyPlatform>> m_backends;
    std::map<Ref, std::vector<std::pair<size_t, Ref>>> m_registrations;
    std::vector<int> m_lastStatuses;
    Handler m_handler;
    Ref m_nextRef = 1;
};
