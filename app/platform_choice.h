// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

// Which Qt platform the tray application starts on.
namespace PlatformChoice {

// QApplication aborts when it cannot reach a display; look before creating it.
bool displayReachable();

// In a Wayland session Qt would pick its Wayland platform whenever the plugin is
// installed, and every X11 backend (panel placement, window hints, the X clipboard, key
// grabs, XTest) would then be dead. The application stays on XWayland unless the user
// chose a platform (QT_QPA_PLATFORM): the arguments with "-platform xcb" after the
// program name, ending in a null pointer (for QApplication). The argument, not the
// environment, keeps the choice away from the programs we start.
std::vector<char*> withPlatformChoice(int argc, char** argv);

} // namespace PlatformChoice
