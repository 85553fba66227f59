// SPDX-License-Identifier: MIT
#include "desktop/wayland/command_hot_key_platform.h"

CommandHotKeyPlatform::CommandHotKeyPlatform()
{
    m_reorder.setSingleShot(true);
    m_reorder.setInterval(kReorderWindowMs);
    // A release whose press never came is dropped.
    QObject::connect(&m_reorder, &QTimer::timeout, [this] { m_earlyRelease.reset(); });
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

void CommandHotKeyPlatform::deliver(Command command, qint64 startedAtNs)
{
    m_seen = true;
    if (command == Command::Down) {
        if (m_down)
            emitEvent(kEventHotKeyReleased); // the release of the previous press was lost
        emitEvent(kEventHotKeyPressed);
        m_down = true;
        if (m_earlyRelease && startedAtNs != 0 && *m_earlyRelease >= startedAtNs) {
            m_earlyRelease.reset();
            m_reorder.stop();
            emitEvent(kEventHotKeyReleased);
            m_down = false;
        }
        return;
    }
    if (m_down) {
        emitEvent(kEventHotKeyReleased);
        m_down = false;
        return;
    }
    if (startedAtNs != 0) {
        m_earlyRelease = startedAtNs;
        m_reorder.start();
    }
}
