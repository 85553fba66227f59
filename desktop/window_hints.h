// SPDX-License-Identifier: MIT
#pragma once

class QWindow;

// Window-manager hints that Qt has no flag for, for the floating panel. Every call is
// harmless where the desktop has no such hint (no X11 connection, the offscreen platform).
class WindowHints {
public:
    virtual ~WindowHints() = default;

    // Puts the top-level window on every workspace and keeps it above full-screen windows.
    virtual void setOnAllWorkspaces(QWindow* window) = 0;

    // Gives the mapped top-level window the keyboard focus directly, for window managers
    // that ignore an activation request from a tool window.
    virtual void requestInputFocus(QWindow* window) = 0;

    // True when translucent windows blend with what lies below (a compositing manager
    // runs); without one their transparent parts show black and the window is cut to its
    // outline instead.
    virtual bool hasCompositingManager() const = 0;
};
