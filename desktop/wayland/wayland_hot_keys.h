// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/hot_key_platform.h"
#include "desktop/wayland/portal_request.h"

#include <QDBusConnection>
#include <QString>

#include <map>
#include <memory>

class KGlobalAccelHotKeyPlatform;
class PortalHotKeyPlatform;

// Which backend gives the hot key to native windows of a Wayland session. In order:
//  1. KDE's own global shortcuts where the service runs. KDE's shortcuts portal is a front
//     for the same service, and it answers "bound" for a combination KRunner holds, which
//     then never fires (seen with Plasma 6.3), where the service itself says the key is
//     taken; it also goes without the portal's wait at start-up.
//  2. The GlobalShortcuts portal when it binds both shortcuts, or is still asking the user
//     to confirm them (then `portal` follows the answer).
//  3. `commands`: the compositor's own binding running `tolvane --hotkey-down/--hotkey-up`
//     (sway), or GNOME's custom shortcut running `tolvane --panel`.
struct WaylandHotKeys {
    enum class Way { KdeShortcuts, Portal, PortalConfirming, Commands };

    std::shared_ptr<HotKeyPlatform> primary;
    Way way = Way::Commands;
    std::shared_ptr<KGlobalAccelHotKeyPlatform> kde;
    std::shared_ptr<PortalHotKeyPlatform> portal;

    // Logs the reason of each step passed over.
    // `portalTriggers` and `portalReplacements` go to PortalHotKeyPlatform::create().
    static WaylandHotKeys choose(std::shared_ptr<HotKeyPlatform> commands, const QDBusConnection& sessionBus,
                                 const QDBusConnection& portalBus, int portalTimeoutMs = 1000,
                                 const QString& portalService = QString::fromLatin1(PortalRequest::kService),
                                 const std::map<QString, QString>& portalTriggers = {},
                                 const std::map<QString, QString>& portalReplacements = {});
};
