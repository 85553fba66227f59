// SPDX-License-Identifier: MIT
#include "app/wayland_desktop.h"

#include "desktop/atspi/atspi_accessibility.h"
#include "desktop/wayland/data_control_clipboard.h"
#include "desktop/wayland/fake_input_key_sender.h"
#include "desktop/wayland/kwin_window_activator.h"
#include "desktop/wayland/remote_desktop_key_sender.h"
#include "desktop/wayland/virtual_keyboard_key_sender.h"
#include "desktop/wayland/wayland_connection.h"
#include "desktop/wayland/wayland_log.h"
#include "desktop/wayland/wayland_workspace.h"
#include "desktop/wayland/xwayland_key_sender.h"
#include "desktop/x11/desktop_entry_index.h"
#include "desktop/x11/qt_clipboard.h"
#include "desktop/x11/x11_window_hints.h"
#include "desktop/x11/x11_workspace.h"
#include "desktop/x11/xcb_connection.h"
#include "desktop/x11/xtest_key_sender.h"

#include <QStandardPaths>
#include <QTimer>

namespace {

// Beside the settings: the portal's permission to type, kept between starts.
QString remoteDesktopTokenFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/Tolvane/remote-desktop-token");
}

} // namespace

WaylandDesktop createWaylandDesktopServices(const QDBusConnection& portalBus)
{
    WaylandDesktop out;
    auto x = std::make_shared<XcbConnection>();
    const std::shared_ptr<WaylandConnection> wayland = WaylandConnection::connect();
    out.capabilities.connected = bool(wayland);

    if (auto keys = VirtualKeyboardKeySender::create(wayland)) {
        out.services.keySender = std::move(keys);
        out.capabilities.virtualKeyboard = true;
    } else if (auto kwinKeys = FakeInputKeySender::create(wayland)) {
        out.fakeInput = kwinKeys;
        out.services.keySender = std::move(kwinKeys);
        out.capabilities.virtualKeyboard = true;
    } else {
        qCInfo(lcWayland) << "no virtual keyboard: synthetic keys through the RemoteDesktop portal once it "
                             "starts, XWayland windows only until then";
        out.remoteDesktop = std::make_shared<RemoteDesktopKeySender>(
            portalBus, std::make_shared<XWaylandKeySender>(std::make_shared<XTestKeySender>(x)),
            remoteDesktopTokenFile());
        out.services.keySender = out.remoteDesktop;
    }
    if (auto clipboard = DataControlClipboard::create(wayland)) {
        out.services.clipboard = std::move(clipboard);
        out.capabilities.dataControl = true;
    } else {
        qCInfo(lcWayland) << "no data control: the clipboard is the X one";
        out.services.clipboard = std::make_shared<QtClipboard>(x);
    }

    // The accessibility backend asks the workspace for the focused process, and the
    // workspace asks it for the focused application of a Wayland window.
    auto workspace = std::make_shared<std::weak_ptr<WaylandWorkspace>>();
    auto accessibility = std::make_shared<AtspiAccessibility>([workspace]() -> qint64 {
        const auto w = workspace->lock();
        const auto app = w ? w->frontmostApplication() : std::nullopt;
        return app ? app->processId : 0;
    });
    std::weak_ptr<AtspiAccessibility> weak = accessibility;
    auto real = std::make_shared<WaylandWorkspace>(
        std::make_shared<X11Workspace>(x),
        [weak]() -> std::optional<WaylandWorkspace::Focused> {
            const auto a11y = weak.lock();
            const auto app = a11y ? a11y->focusedApplication() : std::nullopt;
            if (!app)
                return std::nullopt;
            return WaylandWorkspace::Focused{app->processId, app->name};
        },
        [entries = std::make_shared<DesktopEntryIndex>()](const QString& name, const QString& executable) {
            return entries->nameFor(name, name, executable);
        },
        [kwin = std::shared_ptr<KWinWindowActivator>(KWinWindowActivator::create())](qint64 pid) {
            if (kwin)
                kwin->activate(pid);
        });
    *workspace = real;
    out.services.workspace = real;
    out.services.accessibility = accessibility;
    out.services.windowHints = std::make_shared<X11WindowHints>();
    out.services.appKeys =
        std::make_shared<const AppKeyTable>(AppKeyTable::fromFiles(AppKeyTable::defaultFiles()));
    // Focus events are followed from the start: the first capture needs the last one.
    QTimer::singleShot(0, [weak] {
        if (const auto a11y = weak.lock())
            a11y->warmUp();
    });
    // The connection lives as long as the backends that hold it.
    return out;
}
