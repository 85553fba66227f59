// SPDX-License-Identifier: MIT
#pragma once

#include "windows/home_model.h"

// How synthetic keys reach the windows of a Wayland session.
enum class WaylandTyping {
    Everywhere,        // a virtual keyboard, KWin's fake input, or a started RemoteDesktop session
    AskedAtFirstPaste, // the RemoteDesktop session opens when an answer is first inserted
    Asking,            // the desktop is asking the user whether we may type
    Refused,           // the user did not allow it
    Stopped,           // the user ended the session (GNOME's top-bar indicator)
    XWaylandOnly,      // nothing types into native Wayland windows
};

// The accessibility row's words for `typing` (nothing to add where keys reach everywhere).
HomeModel::Reach waylandReach(WaylandTyping typing);
