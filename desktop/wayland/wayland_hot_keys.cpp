// SPDX-License-Identifier: MIT
#include "desktop/wayland/wayland_hot_keys.h"

#include "desktop/wayland/kglobalaccel_hot_key_platform.h"
#include "desktop/wayland/portal_hot_key_platform.h"
#include "desktop/wayland/wayland_log.h"

WaylandHotKeys WaylandHotKeys::choose(std::shared_ptr<HotKeyPlatform> commands,
                                      const QDBusConnection& sessionBus, const QDBusConnection& portalBus,
                                      int portalTimeoutMs, const QString& portalService,
                                      const std::map<QString, QString>& portalTriggers,
                                      const std::map<QString, QString>& portalReplacements)
{
    WaylandHotKeys out;
    if ((out.kde = KGlobalAccelHotKeyPlatform::create(sessionBus))) {
        qCInfo(lcWayland) << "hot keys through KDE's global shortcuts";
        out.primary = out.kde;
        out.way = Way::KdeShortcuts;
        return out;
    }
    QString reason;
    if ((out.portal = PortalHotKeyPlatform::create(portalBus, &reason, portalTimeoutMs, portalService,
                                                   portalTriggers, portalReplacements))) {
        qCInfo(lcWayland) << "hot keys through the GlobalShortcuts portal";
        out.primary = out.portal;
        out.way = out.portal->binding() == PortalHotKeyPlatform::Binding::Bound ? Way::Portal
                                                                                : Way::PortalConfirming;
        return out;
    }
    qCInfo(lcWayland) << "GlobalShortcuts portal not used:" << reason;
    out.primary = std::move(commands);
    return out;
}
