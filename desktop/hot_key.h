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
// exists; its destructor undoes the registration and removes the entry. The backend is
// the one given to the constructor (the application builds it once and hands it down);
// the one event handler is installed on the backend of the first hot key made on it.
// Everything here is for the main thread only.
//
// Usage in the application:
//     std::shared_ptr<HotKeyPlatform> keys = X11HotKeyPlatform::create();   // in app/
//     auto ask = std::make_unique<HotKey>(keys, 49, 0x800);
//     ask->onPress = [] { ... };
//     ask->onRelease = [] { ... };
//
// Holding the key and synthetic keystrokes: while the combination is held the keyboard
// is grabbed by us, so a synthetic Ctrl+C (the copy fallback of focus capture) would
// come back to us instead of reaching the application. Call endActiveGrab() just before
// sending such strokes while the hot key may be held; the release is still reported to
// onRelease afterwards (on X11 through XInput2 raw key events).
class HotKey {
public:
    // Signature of our identifiers: 'FENK' packed big-endian.
    static constexpr quint32 kSignature =
        (quint32('F') << 24) | (quint32('E') << 16) | (quint32('N') << 8) | quint32('K');

    // The two combinations the application uses.
    static constexpr quint32 kSpaceKeyCode = 49;
    static constexpr quint32 kOptionModifiers = HotKeyPlatform::kOptionKey;
    static constexpr quint32 kOptionShiftModifiers = HotKeyPlatform::kOptionKey | HotKeyPlatform::kShiftKey;

    // Registers with `platform`; without one (null) the registration fails.
    HotKey(std::shared_ptr<HotKeyPlatform> platform, quint32 keyCode, quint32 modifiers);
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

    // See the class comment: lets synthetic keystrokes reach the focused application
    // while a hot key of this backend is held. Harmless without a backend.
    void endActiveGrab() const;

    // Process-wide state, readable for the home window and for tests.
    static quint32 nextID();
    static bool isHandlerInstalled();
    static HotKey* find(quint32 id);

    // The shared event handler (what the backend calls). Always returns 0.
    static int handleEvent(const HotKeyPlatform::Event* event);

private:
    static void installHandlerIfNeeded(const std::shared_ptr<HotKeyPlatform>& platform);

    std::optional<HotKeyPlatform::Ref> m_ref;
    quint32 m_id = 0;
    quint32 m_keyCode = 0;
    quint32 m_modifiers = 0;
    bool m_isRegistered = false;
    std::shared_ptr<HotKeyPlatform> m_platform; // the backend that holds m_ref
};
