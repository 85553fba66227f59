// SPDX-License-Identifier: MIT
#include "app/application.h"

#include "app/instance_hand_over.h"
#include "app/wayland_desktop.h"
#include "desktop/speech/speech_dictation.h"
#include "desktop/wayland/command_hot_key_platform.h"
#include "desktop/wayland/composite_hot_key_platform.h"
#include "desktop/wayland/fake_input_key_sender.h"
#include "desktop/wayland/gnome_custom_shortcut.h"
#include "desktop/wayland/kglobalaccel_hot_key_platform.h"
#include "desktop/wayland/portal_hot_key_platform.h"
#include "desktop/wayland/wayland_log.h"
#include "desktop/x11/x11_desktop_services.h"
#include "desktop/x11/x11_hot_key_platform.h"
#include "shell/app_delegate.h"
#include "shell/instance_channel.h"
#include "windows/hot_key_help.h"

#include <QApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// QApplication aborts when it cannot reach a display; look before creating it.
bool displayReachable()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return true;
    return !qgetenv("DISPLAY").isEmpty();
}

// In a Wayland session Qt would pick its Wayland platform whenever the plugin is
// installed, and every X11 backend (panel placement, window hints, the X clipboard, key
// grabs, XTest) would then be dead. The application stays on XWayland unless the user
// chose a platform; the argument (not the environment) keeps the choice away from the
// programs we start.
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

// The start time a hot-key command carries (see instance_hand_over.h), 0 when absent.
qint64 startedAt(const QStringList& message)
{
    for (const QString& part : message) {
        if (part.startsWith(QLatin1String(kStartedAtOption)))
            return part.mid(int(qstrlen(kStartedAtOption))).toLongLong();
    }
    return 0;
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
    QStringList args = argumentList(argc, argv);

    if (!displayReachable()) {
        std::fprintf(stderr,
                     "tolvane: no X display (DISPLAY is not set). The tray application needs an X11 "
                     "session; from a terminal use tolvane --ask TEXT or the account commands.\n");
        return 1;
    }

    std::vector<char*> qtArgv = withPlatformChoice(argc, argv);
    int qtArgc = int(qtArgv.size()) - 1;
    QApplication app(qtArgc, qtArgv.data());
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

    // Every real backend is built here and handed down. In a Wayland session the
    // Wayland backends reach native windows and the X11 ones XWayland windows.
    std::shared_ptr<HotKeyPlatform> x11HotKeys = X11HotKeyPlatform::create();
    std::shared_ptr<CommandHotKeyPlatform> commandHotKeys;
    AppDelegate::Parts parts;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qCInfo(lcWayland) << "Wayland session: Wayland backends for native windows, X11 ones for XWayland";
        // The shortcuts portal or KDE's global shortcuts where they bind; elsewhere the compositor's own
        // binding runs `tolvane --hotkey-down` / `--hotkey-up`.
        commandHotKeys = std::make_shared<CommandHotKeyPlatform>();
        WaylandDesktop wayland = createWaylandDesktopServices();
        std::shared_ptr<HotKeyPlatform> primary = commandHotKeys;
        HotKeyRoute route = qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME"))
            ? HotKeyRoute::GnomeShortcut
            : HotKeyRoute::CompositorBinding;
        // The desktop's shortcuts portal first, when it really binds both shortcuts
        // (waits at most a second at start-up).
        QString portalReason;
        if (auto portal = PortalHotKeyPlatform::create(QDBusConnection::sessionBus(), &portalReason)) {
            qCInfo(lcWayland) << "hot keys through the GlobalShortcuts portal";
            route = HotKeyRoute::KeyGrab; // bound by the desktop: nothing to explain
            if (wayland.fakeInput)
                wayland.fakeInput->setHotKeyHeld([weak = std::weak_ptr(portal)] {
                    const auto p = weak.lock();
                    return p && p->isHeld();
                });
            primary = std::move(portal);
        } else {
            qCInfo(lcWayland) << "GlobalShortcuts portal not used:" << portalReason;
        }
        std::shared_ptr<KGlobalAccelHotKeyPlatform> kde;
        if (primary == commandHotKeys)
            kde = KGlobalAccelHotKeyPlatform::create();
        if (kde) {
            route = HotKeyRoute::KdeShortcuts;
            if (wayland.fakeInput)
                wayland.fakeInput->setHotKeyHeld([weak = std::weak_ptr(kde)] {
                    const auto k = weak.lock();
                    return k && k->isHeld();
                });
            primary = std::move(kde);
        }
        parts.hotKeys = std::make_shared<CompositeHotKeyPlatform>(
            std::vector<std::shared_ptr<HotKeyPlatform>>{primary, x11HotKeys});
        parts.desktop = std::move(wayland.services);
        parts.hotKeyHelp = [route](bool registered, quint32 keyCode, quint32 modifiers) {
            return hotKeyHelp(route, registered, HotKeyCombination{keyCode, modifiers});
        };
        if (route == HotKeyRoute::GnomeShortcut) {
            parts.hotKeyAction = [] {
                // Our own executable, quoted for GNOME's command-line parsing.
                QString program = QCoreApplication::applicationFilePath();
                program.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
                const auto error =
                    GnomeCustomShortcut::add(QLatin1Char('\'') + program + QStringLiteral("' --panel"));
                return error ? *error : QStringLiteral("Added: Ctrl+Alt+Space opens the panel (tap only)");
            };
        }
    } else {
        parts.hotKeys = x11HotKeys;
        parts.desktop = createX11DesktopServices();
    }
    parts.dictation = createSpeechDictation();
    parts.voicePermissions = [](std::function<void(Dictation::Permissions)> done) {
        requestSpeechPermissions(std::move(done));
    };

    AppDelegate delegate(std::move(parts));
    const auto deliver = [&delegate, commandHotKeys](const QStringList& message) {
        const QString action = message.value(1);
        if (action == QLatin1String(kHotKeyDownOption) || action == QLatin1String(kHotKeyUpOption)) {
            if (commandHotKeys) {
                commandHotKeys->deliver(action == QLatin1String(kHotKeyDownOption)
                                            ? CommandHotKeyPlatform::Command::Down
                                            : CommandHotKeyPlatform::Command::Up,
                                        startedAt(message));
            }
            return;
        }
        delegate.handleInstanceMessage(message);
    };
    QObject::connect(&channel, &InstanceChannel::received, &delegate, deliver);
    delegate.applicationDidFinishLaunching();
    // A sign-in callback or an action given to the first instance itself. A press that
    // started the application opens the panel: its release cannot reach us yet.
    if (args.value(1) == QLatin1String(kHotKeyDownOption))
        args[1] = QStringLiteral("--panel");
    if (args.size() > 1)
        delegate.handleInstanceMessage(args);

    app.exec();
    return 0;
}
