// SPDX-License-Identifier: MIT
#include "app/platform_choice.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>

namespace PlatformChoice {

bool displayReachable()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return true;
    return !qgetenv("DISPLAY").isEmpty();
}

std::vector<char*> withPlatformChoice(int argc, char** argv)
{
    std::vector<char*> out(argv, argv + argc);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY") &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        static char option[] = "-platform";
        static char xcb[] = "xcb";
        out.insert(out.begin() + std::min<std::ptrdiff_t>(1, argc), {option, xcb});
    }
    out.push_back(nullptr);
    return out;
}

} // namespace PlatformChoice
