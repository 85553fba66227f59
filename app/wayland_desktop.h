// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/desktop_services.h"

#include <QDBusConnection>

// What the Wayland backends found in the running compositor, for the home window.
struct WaylandCapabilities {
    bool connected = false;       // a Wayland compositor answered on $WAYLAND_DISPLAY
    bool virtualKeyboard = false; // synthetic keys reach native Wayland windows
    bool dataControl = false;     // the clipboard is read and written without focus
};

class FakeInputKeySender;
class RemoteDesktopKeySender;

struct WaylandDesktop {
    DesktopServices services;
    WaylandCapabilities capabilities;
    // The key sender when it is KWin's fake input (null otherwise).
    std::shared_ptr<FakeInputKeySender> fakeInput;
    // The key sender when it is the RemoteDesktop portal (null otherwise); not started.
    std::shared_ptr<RemoteDesktopKeySender> remoteDesktop;
};

// The desktop backends for a Wayland session with the application on XWayland: keys
// through the compositor's virtual keyboard, KWin's fake input or the RemoteDesktop portal
// (else, and until the portal's session starts, XTest, which reaches XWayland windows
// only), the clipboard through data control (else the X clipboard), the focused
// application from accessibility focus events when no X window has the focus, and
// accessibility through AT-SPI. Each missing protocol falls back and logs why once.
// `portalBus` is the connection for the desktop portals.
WaylandDesktop createWaylandDesktopServices(const QDBusConnection& portalBus);
