// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/desktop_services.h"

// The real desktop backends for an X11 session: the clipboard through QClipboard, the
// workspace through EWMH, keystrokes through XTest, accessibility through AT-SPI and the
// panel's window hints through EWMH.
// Needs a QGuiApplication on the xcb platform; without an X display (for instance under
// the offscreen platform) the workspace names no application and keystrokes do nothing.
DesktopServices createX11DesktopServices();
