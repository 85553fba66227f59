// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/key_sender.h"

#include <QString>

#include <functional>
#include <memory>

class XcbConnection;

// Synthetic keystrokes through the XTest extension.
//
// Key codes map to keysyms and then to the key codes of the current keyboard mapping;
// Command becomes Control. Modifiers the user still holds (Alt of the hot key, Shift)
// are released before the stroke so that the application sees exactly the modifiers
// asked for; they are not pressed again afterwards, so no key can be left down.
// Terminals take Control+Shift+C / V for copy and paste: those strokes get Shift there.
class XTestKeySender : public KeySender {
public:
    explicit XTestKeySender(std::shared_ptr<XcbConnection> connection);

    void send(quint16 keyCode, quint64 flags) override;

    // True for the WM_CLASS (instance or class) of a terminal emulator.
    static bool isTerminal(const QString &windowInstance, const QString &windowClass);
    // The X keysym for a key code, or 0 when there is none.
    static quint32 keysymFor(quint16 keyCode);

private:
    std::shared_ptr<XcbConnection> m_x;
};
