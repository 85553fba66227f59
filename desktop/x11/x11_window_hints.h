// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/window_hints.h"

#include <memory>

class QWindow;

// Window-manager hints Qt has no flag for. No effect without an X11 connection (for
// instance under the offscreen platform).
namespace x11 {

// Puts the top-level window on every workspace and keeps it above full-screen windows
// (EWMH: _NET_WM_DESKTOP 0xFFFFFFFF, _NET_WM_STATE_STICKY and _NET_WM_STATE_ABOVE).
void setOnAllWorkspaces(QWindow* window);

// Gives the mapped top-level window the keyboard focus directly, for window managers that
// ignore an activation request from a tool window.
void requestInputFocus(QWindow* window);

// True when a compositing manager runs on the window's screen (it owns _NET_WM_CM_Sn), so
// translucent windows blend; without one their transparent parts show black. True when
// there is no X11 connection at all.
bool hasCompositingManager();

} // namespace x11

// The hints above behind the desktop's WindowHints interface.
class X11WindowHints : public WindowHints {
public:
    void setOnAllWorkspaces(QWindow* window) override { x11::setOnAllWorkspaces(window); }
    void requestInputFocus(QWindow* window) override { x11::requestInputFocus(window); }
    bool hasCompositingManager() const override { return x11::hasCompositingManager(); }
};
