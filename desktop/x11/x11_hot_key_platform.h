// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/hot_key_platform.h"

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QObject>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <deque>
#include <map>
#include <memory>

// Global hot keys on X11: a passive XGrabKey on the root window, made on Qt's own xcb
// connection (the events arrive there) and read back in a native event filter.
//
// - Key codes and modifiers arrive as macOS virtual key codes and Carbon masks; Option is
//   the modifier that holds Alt (Mod1 on usual layouts), Shift is Shift, Command and
//   Control are Control.
// - Each combination is also grabbed with every mix of NumLock, CapsLock and ScrollLock,
//   their masks read from the modifier mapping, so the key works whatever lock is on.
//   When any variant is refused (BadAccess: another client holds it) the variants already
//   made are undone and the registration fails.
// - Exactly one press and one release per physical press. XInput2 raw key events, which
//   the server makes for physical presses and releases only (never for auto-repeat) and
//   delivers whatever grab is active (to clients other than the grabbing one, so they
//   are read on a second connection), decide: a core press of the grab counts only when
//   a raw press of the key has the same timestamp, and the key's next raw release ends
//   it. So auto-repeat never counts, a release after Alt went up (state 0) still counts,
//   and the release is seen even after endActiveGrab(). Without XInput2 the core events
//   are used, and a release directly followed by a press with the same timestamp is
//   auto-repeat.
// - endActiveGrab() ungrabs the keyboard while a hot key is held, so synthetic strokes
//   (the copy fallback's Ctrl+C) reach the focused application. Until the key is let go
//   it stays grabbed with every modifier state, so its auto-repeat never types into the
//   application even after the stroke has released Alt. It needs XInput2 (the release
//   would be lost otherwise) and does nothing without it.
//
// Main thread only.
class X11HotKeyPlatform : public HotKeyPlatform, public QAbstractNativeEventFilter {
public:
    // Where releases come from: XInput2 raw events when the server has them (the default),
    // or core events only (what servers without XInput 2.1 give).
    enum class Releases { RawWhenAvailable, CoreOnly };

    // The backend for the running Qt application, or null when it does not run on xcb
    // (e.g. the offscreen platform).
    static std::shared_ptr<X11HotKeyPlatform> create(Releases releases = Releases::RawWhenAvailable);

    X11HotKeyPlatform(xcb_connection_t* connection, xcb_window_t root,
                      Releases releases = Releases::RawWhenAvailable);
    ~X11HotKeyPlatform() override;

    std::optional<Ref> installEventHandler(Handler handler) override;
    Registration registerHotKey(quint32 keyCode, quint32 modifiers, Identifier identifier) override;
    void unregisterHotKey(Ref ref) override;
    void endActiveGrab() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    // Whether releases come from XInput2 raw key events.
    bool hasRawKeyEvents() const { return m_xiOpcode != 0; }

    // The X keysym for a macOS virtual key code, or 0 when the key is not known.
    static quint32 keysymForMacKeyCode(quint32 keyCode);

private:
    struct Grab {
        Identifier identifier;
        xcb_keycode_t keycode = 0;
        quint16 modifiers = 0;   // X modifier mask, without lock masks
        QList<quint16> variants; // every mask actually grabbed
        bool down = false;
    };

    struct ModifierMasks {
        quint16 alt = XCB_MOD_MASK_1;
        quint16 numLock = 0;
        quint16 scrollLock = 0;
        quint16 capsLock = XCB_MOD_MASK_LOCK;
        quint16 locks() const { return quint16(numLock | scrollLock | capsLock); }
    };

    ModifierMasks readModifierMasks();
    xcb_keycode_t keycodeForKeysym(quint32 keysym);
    void openRawConnection();
    void readRawEvents();
    void dropRepeatGuard();
    void ungrabVariants(xcb_keycode_t keycode, const QList<quint16>& variants);
    void deliver(Grab& grab, quint32 kind);
    bool handleKeyPress(const xcb_key_press_event_t* event);
    bool handleCoreRelease(const xcb_key_release_event_t* event);
    void handleRawKey(xcb_keycode_t keycode, bool press, xcb_timestamp_t time);
    bool claimRawPress(xcb_keycode_t keycode, xcb_timestamp_t time);
    void pressPhysically(xcb_keycode_t keycode, quint16 state);
    void settleRelease(xcb_keycode_t keycode);
    void releaseDown(xcb_keycode_t keycode);

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = XCB_NONE;
    // A connection of our own for XInput2 raw key releases, and its opcode.
    xcb_connection_t* m_raw = nullptr;
    std::unique_ptr<QSocketNotifier> m_rawNotifier;
    quint8 m_xiOpcode = 0;
    // Physical presses and releases of our keys from the raw stream, oldest first, not yet
    // matched with a core press. A core press with no raw press at its time is auto-repeat.
    struct RawKey {
        bool press = false;
        xcb_timestamp_t time = 0;
    };
    static constexpr size_t kMaxRawKeys = 64;
    std::map<xcb_keycode_t, std::deque<RawKey>> m_rawKeys;
    // A core press whose raw press has not arrived yet.
    struct UndecidedPress {
        xcb_keycode_t keycode = 0;
        xcb_timestamp_t time = 0;
        quint16 state = 0;
    };
    std::optional<UndecidedPress> m_undecided;
    quint64 m_undecidedSerial = 0;
    ModifierMasks m_masks;
    Handler m_handler;
    bool m_filterInstalled = false;
    QMetaObject::Connection m_appGone;
    std::map<Ref, Grab> m_grabs;
    Ref m_nextRef = 1;
    // Without XInput2: a core release waiting to see whether auto-repeat's press follows.
    struct PendingRelease {
        Ref ref = 0;
        xcb_timestamp_t time = 0;
        quint64 serial = 0;
    };
    std::optional<PendingRelease> m_pendingRelease;
    QObject m_timerContext; // ends the pending release's timer with us
    // After endActiveGrab(): extra grabs of the held key that swallow its auto-repeat
    // until it is released.
    struct RepeatGuard {
        xcb_keycode_t keycode = 0;
        QList<quint16> variants;
    };
    std::optional<RepeatGuard> m_repeatGuard;
    quint64 m_pendingSerial = 0;
};
