// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/hot_key_platform.h"

#include <QTimer>

#include <map>

// The hot key of compositors that bind keys in their own configuration (sway and other
// wlroots compositors): a press runs `tolvane --hotkey-down`, the release
// `tolvane --hotkey-up`, and each short-lived process hands its command to the running
// instance, which calls deliver(). The commands act on the ask hot key (the first live
// registration), whatever combination the user bound.
//
// Each command carries the time at which its process was forked (process_start_clock.h):
// the compositor forks them in the order of the key events, but the two processes of a
// quick tap race each other after that, so a release may arrive before its press: it is
// held for kReorderWindow and joined to a press forked no later than it (to the kernel's
// clock tick). Exactly one press and one release reach the handler per physical press: a
// second press without a release in between first releases the held key.
//
// A press whose process took long to arrive (a loaded machine) is held back by as long as
// it took, at most kMaxHoldBackMs: its release, as slow, then still arrives within the
// tap's time, and the two go to the handler together. A quick hand-over (about 13 ms
// here) is not held back at all.
class CommandHotKeyPlatform : public HotKeyPlatform {
public:
    static constexpr int kReorderWindowMs = 250;
    static constexpr int kMaxHoldBackMs = 200;
    // Hand-overs quicker than this are delivered at once.
    static constexpr int kPromptMs = 30;

    enum class Command { Down, Up };

    CommandHotKeyPlatform();

    std::optional<Ref> installEventHandler(Handler handler) override;
    Registration registerHotKey(quint32 keyCode, quint32 modifiers, Identifier identifier) override;
    void unregisterHotKey(Ref ref) override;

    // `startedAtNs` is when the sender's process was forked
    // (ProcessStartClock::thisProcessNs()), 0 when unknown.
    void deliver(Command command, qint64 startedAtNs = 0);

    // True once a command arrived: the compositor's binding works.
    bool hasSeenCommand() const { return m_seen; }

private:
    void emitEvent(quint32 kind);
    // A press held back for its lateness goes out now (its release is here or lost).
    void releasePressHeldBack();

    Handler m_handler;
    std::map<Ref, Identifier> m_registrations;
    Ref m_nextRef = 1;
    bool m_down = false;
    bool m_seen = false;
    std::optional<qint64> m_earlyRelease; // start time of a release that beat its press
    QTimer m_reorder;
    bool m_pressHeldBack = false;
    QTimer m_holdBack;
};
