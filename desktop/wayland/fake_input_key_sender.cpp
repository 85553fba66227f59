// SPDX-License-Identifier: MIT
#include "desktop/wayland/fake_input_key_sender.h"
#include "desktop/wayland/wayland_log.h"

#include "desktop/wayland/virtual_keyboard_key_sender.h"
#include "desktop/wayland/wayland_connection.h"
#include "fake-input-client-protocol.h"

#include <QLoggingCategory>

#include <linux/input-event-codes.h>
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
    const quint32 code = VirtualKeyboardKeySender::evdevCode(keyCode);
    if (code == 0 || !m_connection->isAlive())
        return;
    if (m_held && m_held()) {
        qCInfo(lcWayland) << "a stroke while the hot key is held is dropped (it would end the hold)";
        return;
    }
    // KWin keeps one keyboard state: the modifier keys pressed here are the stroke's.
    quint32 modifiers[3];
    int count = 0;
    if (flags & (KeyFlag::kCommand | KeyFlag::kControl))
        modifiers[count++] = KEY_LEFTCTRL;
    if (flags & KeyFlag::kShift)
        modifiers[count++] = KEY_LEFTSHIFT;
    if (flags & KeyFlag::kOption)
        modifiers[count++] = KEY_LEFTALT;
    for (int i = 0; i < count; ++i)
        key(modifiers[i], true);
    key(code, true);
    key(code, false);
    for (int i = count - 1; i >= 0; --i)
        key(modifiers[i], false);
    m_connection->flush();
}
