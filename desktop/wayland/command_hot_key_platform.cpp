// SPDX-License-Identifier: MIT
#include "desktop/wayland/command_hot_key_platform.h"

#include "desktop/wayland/process_start_clock.h"
#include "desktop/wayland/wayland_log.h"

#include <QLoggingCategory>

namespace {

// How long the sender's hand-over took, in ms; -1 when its start time is unknown or
// not plausible (not from this boot's clock).
qint64 lateness(qint64 startedAtNs)
{
    if (startedAtNs <= 0)
        return -1;
    const qint64 ms = (ProcessStartClock::nowNs() - startedAtNs) / 1000000;
    return ms >= 0 && ms < 2000 ? ms : -1;
}

} // namespace

CommandHotKeyPlatform::CommandHotKeyPlatform()
{
    m_reorder.setSingleShot(true);
    m_reorder.setInterval(kReorderWindowMs);
    // A release whose press never came is dropped.
    QObject::connect(&m_reorder, &QTimer::timeout, [this] { m_earlyRelease.reset(); });
    m_holdBack.setSingleShot(true);
    QObject::connect(&m_holdBack, &QTimer::timeout, [this] { releasePressHeldBack(); });
}

std::optional<HotKeyPlatform::Ref> CommandHotKeyPlatform::installEventHandler(Handler handler)
{
    m_handler = std::move(handler);
    return Ref{1};
}

HotKeyPlatform::Registration CommandHotKeyPlatform::registerHotKey(quint32, quint32, Identifier identifier)
{
    const Ref ref = m_nextRef++;
    m_registrations[ref] = identifier;
    return {kNoErr, ref};
}

void CommandHotKeyPlatform::unregisterHotKey(Ref ref)
{
    m_registrations.erase(ref);
}

void CommandHotKeyPlatform::emitEvent(quint32 kind)
{
    if (!m_handler || m_registrations.empty())
        return;
    // The ask hot key is made first, so it holds the lowest reference.
    const Event event{kind, m_registrations.begin()->second};
    m_handler(&event);
}

void CommandHotKeyPlatform::releasePressHeldBack()
{
    if (!m_pressHeldBack)
        return;
    m_holdBack.stop();
    m_pressHeldBack = false;
    emitEvent(kEventHotKeyPressed);
}

void CommandHotKeyPlatform::deliver(Command command, qint64 startedAtNs)
{
    m_seen = true;
    const qint64 late = lateness(startedAtNs);
    qCDebug(lcWayland) << (command == Command::Down ? "hot-key command down" : "hot-key command up")
                       << "handed over" << late << "ms after its process started"
                       << (m_down ? "(key down)" : "(key up)");
    if (command == Command::Down) {
        if (m_down) {
            // The release of the previous press was lost.
            releasePressHeldBack();
            emitEvent(kEventHotKeyReleased);
        }
        m_down = true;
        if (m_earlyRelease && startedAtNs != 0 && *m_earlyRelease >= startedAtNs) {
            m_earlyRelease.reset();
            m_reorder.stop();
            emitEvent(kEventHotKeyPressed);
            emitEvent(kEventHotKeyReleased);
            m_down = false;
            return;
        }
        if (late >= kPromptMs) {
            m_pressHeldBack = true;
            m_holdBack.start(int(std::min<qint64>(late, kMaxHoldBackMs)));
        } else {
            emitEvent(kEventHotKeyPressed);
        }
        return;
    }
    if (m_down) {
        releasePressHeldBack();
        emitEvent(kEventHotKeyReleased);
        m_down = false;
        return;
    }
    if (startedAtNs != 0) {
        m_earlyRelease = startedAtNs;
        m_reorder.start();
    }
}
