// SPDX-License-Identifier: MIT
#include "desktop/x11/x11_desktop_services.h"

#include "desktop/atspi/atspi_accessibility.h"
#include "desktop/x11/qt_clipboard.h"
#include "desktop/x11/x11_window_hints.h"
#include "desktop/x11/x11_workspace.h"
#include "desktop/x11/xcb_connection.h"
#include "desktop/x11/xtest_key_sender.h"

#include <QTimer>

DesktopServices createX11DesktopServices()
{
    auto connection = std::make_shared<XcbConnection>();
    DesktopServices services;
    services.clipboard = std::make_shared<QtClipboard>(connection);
    auto workspace = std::make_shared<X11Workspace>(connection);
    services.workspace = workspace;
    services.keySender = std::make_shared<XTestKeySender>(connection);
    // The focused element belongs to the process of the active window.
    auto accessibility = std::make_shared<AtspiAccessibility>([connection]() -> qint64 {
        return connection->cardinal(connection->activeWindow(), "_NET_WM_PID").value_or(0);
    });
    // Following focus events from the start makes the first capture as quick as the next.
    std::weak_ptr<AtspiAccessibility> weak = accessibility;
    QTimer::singleShot(0, [weak] {
        if (const auto a11y = weak.lock())
            a11y->warmUp();
    });
    std::weak_ptr<AtspiAccessibility> named = accessibility;
    workspace->setAccessibleName([named](qint64 pid) -> std::optional<QString> {
        if (const auto a11y = named.lock())
            return a11y->applicationName(pid);
        return std::nullopt;
    });
    services.accessibility = accessibility;
    services.windowHints = std::make_shared<X11WindowHints>();
    services.appKeys =
        std::make_shared<const AppKeyTable>(AppKeyTable::fromFiles(AppKeyTable::defaultFiles()));
    return services;
}
