// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>

#include <optional>

// Hands the actions a running instance performs (--hotkey-down, --hotkey-up, --panel,
// --reply) to it before the desktop module is loaded: a compositor binding runs these on
// every key press, so they must arrive within a few milliseconds. Speaks the wire format
// of InstanceChannel (shell/instance_channel.h), on the same per-user socket, with the
// same check of the other end's user id.

// The command options; each is the first argument.
inline constexpr char kHotKeyDownOption[] = "--hotkey-down";
inline constexpr char kHotKeyUpOption[] = "--hotkey-up";

// The option naming the sender's start time, added to the hot-key commands so the running
// instance can put a press and a release that raced each other back in order.
inline constexpr char kStartedAtOption[] = "--started-at=";

// `startedAtNs` is when this process was forked (ProcessStartClock::thisProcessNs()).
// Returns the exit status when the arguments were handed over or cannot be (a release
// with no instance running), nullopt when the application should start as usual.
std::optional<int> handOverToRunningInstance(const QStringList& args, qint64 startedAtNs);
