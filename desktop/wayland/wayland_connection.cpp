// SPDX-License-Identifier: MIT
#include "desktop/wayland/wayland_connection.h"
#include "desktop/wayland/wayland_log.h"

#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kSeatVersion = 1;
constexpr uint32_t kDataControlVersion = 1;
// Keyboard keys came with version 4.
constexpr uint32_t kFakeInputKeysVersion = 4;

} // namespace

struct WaylandConnection::Globals {
    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version)
    {
        auto* self = static_cast<WaylandConnection*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->m_seat) {
            self->m_seat = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, kSeatVersion)));
        } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
            self->m_virtualKeyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        } else if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 &&
                   version >= kFakeInputKeysVersion) {
            self->m_fakeInput = static_cast<org_kde_kwin_fake_input*>(
                wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, kFakeInputKeysVersion));
        } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
            self->m_dataControl = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface,
                                 std::min(version, kDataControlVersion)));
        }
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}
};

namespace {
const wl_registry_listener kRegistryListener = {&WaylandConnection::Globals::global,
                                                &WaylandConnection::Globals::globalRemove};
} // namespace

std::shared_ptr<WaylandConnection> WaylandConnection::connect()
{
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return nullptr;
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        qCInfo(lcWayland) << "cannot connect to the Wayland compositor";
        return nullptr;
    }
    std::shared_ptr<WaylandConnection> connection(new WaylandConnection(display));
    connection->m_registry = wl_display_get_registry(display);
    wl_registry_add_listener(connection->m_registry, &kRegistryListener, connection.get());
    if (!connection->roundtrip())
        return nullptr;
    qCInfo(lcWayland) << "seat" << bool(connection->m_seat) << "virtual keyboard"
                      << bool(connection->m_virtualKeyboards) << "fake input" << bool(connection->m_fakeInput)
                      << "data control" << bool(connection->m_dataControl);
    return connection;
}

WaylandConnection::WaylandConnection(wl_display* display) : m_display(display)
{
    m_notifier = new QSocketNotifier(wl_display_get_fd(display), QSocketNotifier::Read, this);
    QObject::connect(m_notifier, &QSocketNotifier::activated, this, &WaylandConnection::dispatch);
}

WaylandConnection::~WaylandConnection()
{
    delete m_notifier;
    if (m_virtualKeyboards)
        zwp_virtual_keyboard_manager_v1_destroy(m_virtualKeyboards);
    if (m_dataControl)
        zwlr_data_control_manager_v1_destroy(m_dataControl);
    if (m_fakeInput)
        org_kde_kwin_fake_input_destroy(m_fakeInput);
    if (m_seat)
        wl_seat_destroy(m_seat);
    if (m_registry)
        wl_registry_destroy(m_registry);
    wl_display_disconnect(m_display);
}

void WaylandConnection::dispatch()
{
    if (wl_display_dispatch(m_display) < 0) {
        qCWarning(lcWayland) << "the Wayland connection was closed:"
                             << std::strerror(wl_display_get_error(m_display));
        m_notifier->setEnabled(false);
        return;
    }
    wl_display_flush(m_display);
}

void WaylandConnection::flush()
{
    wl_display_flush(m_display);
}

bool WaylandConnection::roundtrip()
{
    return isAlive() && wl_display_roundtrip(m_display) >= 0;
}

bool WaylandConnection::isAlive() const
{
    return wl_display_get_error(m_display) == 0;
}
