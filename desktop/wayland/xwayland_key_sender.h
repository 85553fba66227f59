// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/key_sender.h"

#include <memory>

// The X11 key sender in a Wayland session without a Wayland way to type: its strokes
// reach XWayland windows (those with an X window id) and nothing else.
class XWaylandKeySender : public KeySender {
public:
    explicit XWaylandKeySender(std::shared_ptr<KeySender> x11) : m_x11(std::move(x11)) {}

    void send(quint16 keyCode, quint64 flags) override { m_x11->send(keyCode, flags); }
    void pasteFinished() override { m_x11->pasteFinished(); }
    bool reaches(const std::optional<RunningApplication>& target) const override
    {
        return target && target->windowId != 0;
    }

private:
    std::shared_ptr<KeySender> m_x11;
};
