// SPDX-License-Identifier: MIT
// Stands in for the tray application until the application shell is built: a plain
// window that says so. Without a display it explains what to do instead of crashing.
#include "app/application.h"

#include <QApplication>
#include <QLabel>

#include <cstdio>

namespace {

bool hasDisplay()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland")) {
        return true; // offscreen, vnc, ...: Qt needs no display server
    }
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

} // namespace

int runApplication(int argc, char** argv)
{
    if (!hasDisplay()) {
        std::fputs("tolvane: no display found (DISPLAY is not set). The desktop application "
                   "needs an X11 session; from a terminal use `tolvane --ask TEXT` or an "
                   "account command (--signin, --pair, --whoami, --new-code, --signout).\n",
                   stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Tolvane: the desktop application is not part of this build yet.\n"
                                "From a terminal, use: tolvane --ask TEXT"));
    label.setMargin(24);
    label.setWindowTitle(QStringLiteral("Tolvane"));
    label.show();
    return app.exec() == 0 ? 0 : 1;
}
