// SPDX-License-Identifier: MIT
#include "desktop/wayland/fake_input_key_sender.h"
#include "desktop/wayland/wayland_log.h"

#include "desktop/wayland/evdev_stroke.h"
#include "desktop/wayland/wayland_connection.h"
#include "fake-input-client-protocol.h"

#include <QLoggingCategory>

#include <wayland-client.h>

namespace {

constexpr uint32_t kReleased = 0;
constexpr uint32_t kPressed = 1;

} // namespace

std::shared_ptr<FakeInputKeySender> FakeInputKeySender::create(std::shared_ptr<WaylandConnection> connection)
{
    if (!connection || !connection->fakeInput())
        return nullptr;
    org_kde_kwin_fake_input_authenticate(connection->fakeInput(), "Tolvane",
                                         "pastes answers into the application you work in");
    if (!connection->roundtrip())
        return nullptr;
    return std::shared_ptr<FakeInputKeySender>(new FakeInputKeySender(connection, connection->fakeInput()));
}

FakeInputKeySender::FakeInputKeySender(std::shared_ptr<WaylandConnection> connection,
                                       org_kde_kwin_fake_input* input)
    : m_connection(std::move(connection)), m_input(input)
{
}

FakeInputKeySender::~FakeInputKeySender() = default;

void FakeInputKeySender::key(quint32 code, bool down)
{
    org_kde_kwin_fake_input_keyboard_key(m_input, code, down ? kPressed : kReleased);
}

void FakeInputKeySender::send(quint16 keyCode, quint64 flags)
{
    const std::vector<EvdevStroke::Key> keys = EvdevStroke::keys(keyCode, flags);
    if (keys.empty() || !m_connection->isAlive())
        return;
    if (m_held && m_held()) {
        qCInfo(lcWayland) << "a stroke while the hot key is held is dropped (it would end the hold)";
        return;
    }
    // KWin keeps one keyboard state: the modifier keys pressed here are the stroke's.
    for (const EvdevStroke::Key& k : keys)
        key(k.code, k.down);
    m_connection->flush();
}
