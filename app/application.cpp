// SPDX-License-Identifier: MIT
#include "app/application.h"

#include "desktop/speech/speech_dictation.h"
#include "desktop/x11/x11_desktop_services.h"
#include "desktop/x11/x11_hot_key_platform.h"
#include "shell/app_delegate.h"
#include "shell/instance_channel.h"

#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace {

// QApplication aborts when it cannot reach a display; look before creating it.
bool displayReachable()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return true;
    return !qgetenv("DISPLAY").isEmpty();
}

QStringList argumentList(int argc, char** argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int tolvaneRunApplication(int argc, char** argv)
{
    const QStringList args = argumentList(argc, argv);

    if (!displayReachable()) {
        std::fprintf(stderr,
                     "tolvane: no X display (DISPLAY is not set). The tray application needs an X11 "
                     "session; from a terminal use tolvane --ask TEXT or the account commands.\n");
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tolvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tolvane"));
    QApplication::setOrganizationName(QStringLiteral("tolvane"));
    QApplication::setDesktopFileName(QStringLiteral("tolvane"));
    QApplication::setQuitOnLastWindowClosed(false);

    InstanceChannel channel;
    if (!channel.listen()) {
        // Another instance runs: it does the work, this process only delivers.
        if (InstanceChannel::send(channel.name(), args))
            return 0;
        std::fprintf(stderr, "tolvane: another instance is running but did not answer\n");
        return 1;
    }

    // Every real backend is built here and handed down.
    AppDelegate::Parts parts;
    parts.desktop = createX11DesktopServices();
    parts.hotKeys = X11HotKeyPlatform::create();
    parts.dictation = createSpeechDictation();
    parts.voicePermissions = [](std::function<void(Dictation::Permissions)> done) {
        requestSpeechPermissions(std::move(done));
    };
    AppDelegate delegate(std::move(parts));
    QObject::connect(&channel, &InstanceChannel::received, &delegate, &AppDelegate::handleInstanceMessage);
    delegate.applicationDidFinishLaunching();
    // A sign-in callback or an action given to the first instance itself.
    if (args.size() > 1)
        delegate.handleInstanceMessage(args);

    app.exec();
    return 0;
}
