// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/key_sender.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class XcbConnection;

// Synthetic keystrokes through the XTest extension.
//
// Key codes map to keysyms and then to the key codes of the current keyboard mapping;
// Command becomes Control. Modifiers the user still holds (Alt of the hot key, Shift)
// are released before the stroke so that the application sees exactly the modifiers
// asked for; they are not pressed again afterwards, so no key can be left down.
// Terminals take Control+Shift+C / V for copy and paste: those strokes get Shift there.
// xterm and its kin have no clipboard strokes at all: they copy by selecting (the PRIMARY
// selection) and paste PRIMARY with Shift+Insert, so there a copy takes the terminal's
// selection onto the clipboard and a paste offers the clipboard's text as PRIMARY first;
// once the paste is finished PRIMARY gets back the text it held (unless the user has
// selected something since).
class XTestKeySender : public KeySender {
public:
    explicit XTestKeySender(std::shared_ptr<XcbConnection> connection);

    void send(quint16 keyCode, quint64 flags) override;
    void pasteFinished() override;

    enum class Terminal { None, ControlShift, PrimarySelection };
    // How the window with this WM_CLASS (instance, class) copies and pastes.
    static Terminal terminalKind(const QString& windowInstance, const QString& windowClass);
    // The X keysym for a key code, or 0 when there is none.
    static quint32 keysymFor(quint16 keyCode);

private:
    void stroke(quint32 keysym, bool control, bool shift, bool alt);
    void copyPrimaryToClipboard(quint32 terminalWindow);
    void offerClipboardAsPrimary();

    std::shared_ptr<XcbConnection> m_x;
    // What PRIMARY held before a paste offered the clipboard through it (an empty text
    // when it held nothing); absent when no paste borrowed PRIMARY.
    std::optional<QString> m_primaryBefore;
};
