// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/hot_key_platform.h"

#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

// One registered global key combination.
//
// The application makes two at launch: HotKey(49, 0x800) for Option(Alt)+Space and
// HotKey(49, 0xA00) for Option(Alt)+Shift+Space. Key codes are macOS virtual key codes
// and modifiers Carbon masks (see HotKeyPlatform); the backend maps them (on X11: 49 is
// Space, Option is Alt/Mod1, Shift is Shift, Command is Control).
//
// Construction never fails: isRegistered() says whether the system accepted the
// combination (on most desktops Alt+Space is already bound by the window manager, and
// then it is false). The callbacks run on the main thread, queued after the platform's
// event handler has returned, one event at a time and in event order; exactly one press
// and one release reach them per physical press of the key (auto-repeat is filtered
// out), and a release still counts when the modifiers were let go first.
//
// Every HotKey is entered in a process-wide registry under its id for as long as it
// exists; its destructor undoes the registration and removes the entry. Everything here
// is for the main thread only.
//
// Usage in the application, once at start-up:
//     HotKey::setPlatform(X11HotKeyPlatform::create());   // desktop/x11/x11_hot_key_platform.h
//     auto ask = std::make_unique<HotKey>(49, 0x800);
//     ask->onPress = [] { ... };
//     ask->onRelease = [] { ... };
//
// Holding the key and synthetic keystrokes: while the combination is held the keyboard
// is grabbed by us, so a synthetic Ctrl+C (the copy fallback of focus capture) would
// come back to us instead of reaching the application. Call HotKey::endActiveGrab()
// just before sending such strokes while a hot key may be held; the release is still
// reported to onRelease afterwards (on X11 through XInput2 raw key events).
class HotKey {
public:
    // Signature of our identifiers: 'FENK' packed big-endian.
    static constexpr quint32 kSignature =
        (quint32('F') << 24) | (quint32('E') << 16) | (quint32('N') << 8) | quint32('K');

    // The two combinations the application uses.
    static constexpr quint32 kSpaceKeyCode = 49;
    static constexpr quint32 kOptionModifiers = HotKeyPlatform::kOptionKey;
    static constexpr quint32 kOptionShiftModifiers = HotKeyPlatform::kOptionKey | HotKeyPlatform::kShiftKey;

    HotKey(quint32 keyCode, quint32 modifiers);
    ~HotKey();
    HotKey(const HotKey&) = delete;
    HotKey& operator=(const HotKey&) = delete;

    quint32 id() const { return m_id; }
    bool isRegistered() const { return m_isRegistered; }
    quint32 keyCode() const { return m_keyCode; }
    quint32 modifiers() const { return m_modifiers; }

    // Set by the owner after creation; either may stay empty.
    std::function<void()> onPress;
    std::function<void()> onRelease;

    // The backend every HotKey made from now on registers with. Replacing it drops the
    // installed event handler, so the next HotKey installs one on the new backend.
    // Without a backend (or with a null one) registrations fail.
    static void setPlatform(std::shared_ptr<HotKeyPlatform> platform);
    static std::shared_ptr<HotKeyPlatform> platform();

    // See the class comment: lets synthetic keystrokes reach the focused application
    // while a hot key is held.
    static void endActiveGrab();

    // Process-wide state, readable for the home window and for tests.
    static quint32 nextID();
    static bool isHandlerInstalled();
    static HotKey* find(quint32 id);

    // The shared event handler (what the backend calls). Always returns 0.
    static int handleEvent(const HotKeyPlatform::Event* event);

private:
    static void installHandlerIfNeeded();

    std::optional<HotKeyPlatform::Ref> m_ref;
    quint32 m_id = 0;
    quint32 m_keyCode = 0;
    quint32 m_modifiers = 0;
    bool m_isRegistered = false;
    std::shared_ptr<HotKeyPlatform> m_platform; // the backend that holds m_ref
};
