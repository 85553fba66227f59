// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/hot_key_platform.h"

#include <QList>
#include <QPair>

#include <map>

// Hot-key backend for tests: registrations are kept in memory, combinations listed in
// `taken` are refused as held by another client, and the test delivers events by hand.
class FakeHotKeyPlatform : public HotKeyPlatform {
public:
    struct Registered {
        quint32 keyCode = 0;
        quint32 modifiers = 0;
        Identifier identifier;
    };

    std::optional<Ref> installEventHandler(Handler handler) override;
    Registration registerHotKey(quint32 keyCode, quint32 modifiers, Identifier identifier) override;
    void unregisterHotKey(Ref ref) override;
    void endActiveGrab() override { endActiveGrabCalls += 1; }

    // Calls the installed handler as the system would; returns its status, or -1 when no
    // handler is installed.
    int deliver(const Event* event);
    int deliver(quint32 kind, quint32 id, quint32 signature = 0x46454E4B);

    // Combinations (key code, modifiers) another client holds.
    QList<QPair<quint32, quint32>> taken;
    bool failInstall = false;
    int installCalls = 0;
    int endActiveGrabCalls = 0;
    std::map<Ref, Registered> registrations;
    QList<Ref> unregistered;

private:
    Handler m_handler;
    Ref m_nextRef = 1;
};
