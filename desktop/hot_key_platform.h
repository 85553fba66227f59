// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <functional>
#include <optional>

// What HotKey needs from the system's global-shortcut service, kept deliberately close
// to a "register a combination, get press/release events with an identifier" model so
// that the registry logic above it is written once. The X11 backend grabs keys on the
// root window; the fake in desktop/fake lets tests deliver events by hand.
//
// Key codes are macOS virtual key codes (49 = Space) and modifiers are the Carbon masks
// (0x800 Option, 0x200 Shift, 0x100 Command, 0x1000 Control); each backend translates
// them to its own terms.
class HotKeyPlatform {
public:
    // Carbon-style modifier masks.
    static constexpr quint32 kCmdKey = 0x100;
    static constexpr quint32 kShiftKey = 0x200;
    static constexpr quint32 kOptionKey = 0x800;
    static constexpr quint32 kControlKey = 0x1000;

    // Event kinds of the hot-key event class.
    static constexpr quint32 kEventHotKeyPressed = 5;
    static constexpr quint32 kEventHotKeyReleased = 6;

    // Registration statuses. 0 means accepted.
    static constexpr int kNoErr = 0;
    static constexpr int kHotKeyExistsErr = -9878;  // another client holds the combination
    static constexpr int kHotKeyInvalidErr = -9879; // the key cannot be made on this keyboard
    static constexpr int kNoPlatformErr = -9880;    // no display / no service to register with

    // The identifier handed to the system with a registration and returned with each of
    // its events.
    struct Identifier {
        quint32 signature = 0;
        quint32 id = 0;
        friend bool operator==(const Identifier&, const Identifier&) = default;
    };

    // One hot-key event. `identifier` is absent when the event's identifier could not be
    // read (the handler then ignores the event).
    struct Event {
        quint32 kind = kEventHotKeyPressed;
        std::optional<Identifier> identifier;
    };

    // Called by the backend on the main thread for each event; returns a status (0 =
    // handled). A null event pointer is allowed and means "no event".
    using Handler = std::function<int(const Event*)>;

    using Ref = quint64;

    struct Registration {
        int status = kNoPlatformErr;
        std::optional<Ref> ref; // present exactly when status is kNoErr
    };

    virtual ~HotKeyPlatform() = default;

    // Installs the one event handler. Returns its reference, or absent on failure.
    virtual std::optional<Ref> installEventHandler(Handler handler) = 0;

    // Registers a combination. A combination taken by another client, or one the backend
    // cannot make, is refused with a non-zero status and leaves nothing registered.
    virtual Registration registerHotKey(quint32 keyCode, quint32 modifiers, Identifier identifier) = 0;

    // Undoes a registration made by registerHotKey.
    virtual void unregisterHotKey(Ref ref) = 0;

    // Ends the keyboard grab that a held hot key holds, so synthetic keystrokes sent now
    // reach the focused application instead of us. The backend still reports the key's
    // release (and never a second press for the same physical press). Does nothing when
    // no hot key is held.
    virtual void endActiveGrab() {}
};
