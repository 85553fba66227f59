// SPDX-License-Identifier: MIT
#include "app/application.h"

#include "app/instance_hand_over.h"
#include "app/platform_choice.h"
#include "app/wayland_desktop.h"
#include "config/app_id.h"
#include "desktop/speech/hub_model_store.h"
#include "desktop/speech/speech_dictation.h"
#include "desktop/speech/whisper_backend.h"
#include "desktop/wayland/command_hot_key_platform.h"
#include "desktop/wayland/composite_hot_key_platform.h"
#include "desktop/wayland/fake_input_key_sender.h"
#include "desktop/wayland/gnome_custom_shortcut.h"
#include "desktop/wayland/kglobalaccel_hot_key_platform.h"
#include "desktop/wayland/portal_hot_key_platform.h"
#include "desktop/wayland/portal_request.h"
#include "desktop/wayland/remote_desktop_key_sender.h"
#include "desktop/wayland/wayland_hot_keys.h"
#include "desktop/wayland/wayland_log.h"
#include "desktop/x11/x11_desktop_services.h"
#include "desktop/x11/x11_hot_key_platform.h"
#include "session/preferences.h"
#include "shell/app_delegate.h"
#include "shell/instance_channel.h"
#include "windows/desktop_reach.h"
#include "windows/hot_key_help.h"

#include <QApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The start time a hot-key command carries (see instance_hand_over.h), 0 when absent.
qint64 startedAt(const QStringList& message)
{
    for (const QString& part : message) {
        if (part.startsWith(QLatin1String(kStartedAtOption)))
            return part.mid(int(qstrlen(kStartedAtOption))).toLongLong();
    }
    return 0;
}

bool gnomeSession()
{
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME"));
}

// Where nothing binds a key for us: the compositor's binding running our commands (on
// GNOME its custom shortcut, tap only).
HotKeyRoute commandsRoute()
{
    return gnomeSession() ? HotKeyRoute::GnomeShortcut : HotKeyRoute::CompositorBinding;
}

// Trigger words GNOME's window manager keeps (Alt+Space opens its window menu): a shortcut
// the portal binds there is accepted and never fires.
QStringList gnomeTakenTriggers()
{
    QStringList taken;
    if (!gnomeSession())
        return taken;
    for (const QString& accelerator :
         GnomeCustomShortcut::windowManagerBindings(QStringLiteral("activate-window-menu"))) {
        if (const auto keys = gnomeCombination(accelerator))
            taken << PortalHotKeyPlatform::trigger(keys->keyCode, keys->modifiers);
    }
    return taken;
}

// The hot keys of a Wayland session, with what the home window says about them.
WaylandHotKeys chooseHotKeys(const std::shared_ptr<CommandHotKeyPlatform>& commands,
                             const std::shared_ptr<FakeInputKeySender>& fakeInput,
                             const QDBusConnection& portalBus, HotKeyRoute* route)
{
    // The desktop is offered the user's keys at once (GNOME 48 shows them in its dialog).
    const HotKeyCombination keys = HotKeySetting::current();
    const auto replacements = PortalHotKeyPlatform::replacementsAvoiding(
        gnomeTakenTriggers(), keys.keyCode, keys.modifiers, keys.replyModifiers());
    for (const auto& [taken, instead] : replacements)
        qCInfo(lcWayland) << "the desktop keeps" << taken << "for itself: offering" << instead;
    WaylandHotKeys chosen = WaylandHotKeys::choose(
        commands, QDBusConnection::sessionBus(), portalBus, 1000,
        QString::fromLatin1(PortalRequest::kService),
        {{QStringLiteral("ask"), PortalHotKeyPlatform::trigger(keys.keyCode, keys.modifiers)},
         {QStringLiteral("reply"), PortalHotKeyPlatform::trigger(keys.keyCode, keys.replyModifiers())}},
        replacements);
    // Strokes sent while a shortcut is held would end the hold on KWin.
    const auto heldBy = [&fakeInput](const auto& platform) {
        if (fakeInput && platform)
            fakeInput->setHotKeyHeld([weak = std::weak_ptr(platform)] {
                const auto p = weak.lock();
                return p && p->isHeld();
            });
    };
    heldBy(chosen.kde);
    heldBy(chosen.portal);
    switch (chosen.way) {
    case WaylandHotKeys::Way::KdeShortcuts: *route = HotKeyRoute::KdeShortcuts; break;
    case WaylandHotKeys::Way::Portal: *route = HotKeyRoute::Portal; break;
    case WaylandHotKeys::Way::PortalConfirming: *route = HotKeyRoute::PortalConfirm; break;
    case WaylandHotKeys::Way::Commands: *route = commandsRoute(); break;
    }
    return chosen;
}

// The GNOME hot-key row's action: our two custom shortcuts, running this executable.
QString addGnomeShortcuts()
{
    // Quoted for GNOME's command-line parsing.
    QString program = QCoreApplication::applicationFilePath();
    program.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    program = QLatin1Char('\'') + program + QLatin1Char('\'');
    const auto error = GnomeCustomShortcut::add({
        {QString::fromLatin1(GnomeCustomShortcut::kPath), QStringLiteral("Tolvane"),
         program + QStringLiteral(" --panel"), QString::fromLatin1(GnomeCustomShortcut::kDefaultBinding)},
        {QString::fromLatin1(GnomeCustomShortcut::kReplyPath), QStringLiteral("Tolvane reply"),
         program + QStringLiteral(" --reply"),
         QString::fromLatin1(GnomeCustomShortcut::kDefaultReplyBinding)},
    });
    return error
        ? *error
        : QStringLiteral("Added: Ctrl+Alt+Space opens the panel, Ctrl+Alt+Shift+Space drafts a reply "
                         "(tap only)");
}

WaylandTyping typingOf(const RemoteDesktopKeySender& keys)
{
    switch (keys.state()) {
    case RemoteDesktopKeySender::State::Started: return WaylandTyping::Everywhere;
    case RemoteDesktopKeySender::State::Idle: return WaylandTyping::AskedAtFirstPaste;
    case RemoteDesktopKeySender::State::Starting: return WaylandTyping::Asking;
    case RemoteDesktopKeySender::State::Stopped: return WaylandTyping::Stopped;
    case RemoteDesktopKeySender::State::Unavailable: break;
    }
    return keys.refused() ? WaylandTyping::Refused : WaylandTyping::XWaylandOnly;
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

    if (!PlatformChoice::displayReachable()) {
        std::fprintf(stderr,
                     "tolvane: no X display (DISPLAY is not set). The tray application needs an X11 "
                     "session; from a terminal use tolvane --ask TEXT or the account commands.\n");
        return 1;
    }

    std::vector<char*> qtArgv = PlatformChoice::withPlatformChoice(argc, argv);
    int qtArgc = int(qtArgv.size()) - 1;
    QApplication app(qtArgc, qtArgv.data());
    QApplication::setApplicationName(QStringLiteral("tolvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tolvane"));
    QApplication::setOrganizationName(QStringLiteral("tolvane"));
    // The reverse-DNS id names us to the portals (GNOME's dialogs and settings say
    // "Tolvane") and lets GNOME 48's shortcuts portal take our shortcuts.
    QApplication::setDesktopFileName(QString::fromLatin1(kAppId));
    QApplication::setQuitOnLastWindowClosed(false);
    if (QGuiApplication::platformName() == QLatin1String("wayland"))
        qCWarning(lcWayland)
            << "running on Qt's Wayland platform (QT_QPA_PLATFORM): the panel may not take the "
               "keyboard on this desktop; unset QT_QPA_PLATFORM to run on XWayland";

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
    WaylandDesktop wayland;
    std::shared_ptr<PortalHotKeyPlatform> portal;
    std::shared_ptr<CompositeHotKeyPlatform> composite;
    const auto route = std::make_shared<HotKeyRoute>(HotKeyRoute::KeyGrab);
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qCInfo(lcWayland) << "Wayland session: Wayland backends for native windows, X11 ones for XWayland";
        commandHotKeys = std::make_shared<CommandHotKeyPlatform>();
        // The portals get a connection of their own, which names this application to
        // them before any call (they allow that only first on a connection).
        const QDBusConnection portalBus = PortalRequest::connectAs(QGuiApplication::desktopFileName());
        wayland = createWaylandDesktopServices(portalBus);
        const WaylandHotKeys chosen =
            chooseHotKeys(commandHotKeys, wayland.fakeInput, portalBus, route.get());
        portal = chosen.portal;
        composite = std::make_shared<CompositeHotKeyPlatform>(
            std::vector<std::shared_ptr<HotKeyPlatform>>{chosen.primary, x11HotKeys});
        parts.hotKeys = composite;
        parts.desktop = wayland.services;
        parts.hotKeyHelp = [route, portal](bool registered, quint32 keyCode, quint32 modifiers) {
            DesktopHotKeys desktop;
            desktop.gnome = gnomeSession();
            if (*route == HotKeyRoute::GnomeShortcut)
                desktop.gnomeBinding =
                    GnomeCustomShortcut::binding(QString::fromLatin1(GnomeCustomShortcut::kPath));
            if (*route == HotKeyRoute::Portal && portal)
                desktop.portalTrigger = portal->triggerDescription(QStringLiteral("ask"));
            return hotKeyHelp(*route, registered, HotKeyCombination{keyCode, modifiers}, desktop);
        };
        parts.hotKeyAction = addGnomeShortcuts;
        if (const auto typing = wayland.remoteDesktop) {
            parts.reach = [typing] { return waylandReach(typingOf(*typing)); };
            parts.reachAction = [typing] { typing->askAgain(); };
        } else if (!wayland.capabilities.virtualKeyboard) {
            parts.reach = [] { return waylandReach(WaylandTyping::XWaylandOnly); };
        }
    } else {
        parts.hotKeys = x11HotKeys;
        parts.desktop = createX11DesktopServices();
    }
    // Dictation asks at every hold which recogniser answers: Whisper once a model is
    // present (a download that finishes counts from the next hold), else PocketSphinx.
    const auto speechModels = std::make_shared<HubModelStore>();
    SpeechEngines engines;
    engines.settings = [] { return Preferences::speechSettings(); };
    engines.store = speechModels;
    engines.whisperInstalled = whisperBackendInstalled();
    engines.whisper = [](const QString& folder, const QString& language, QString* why) {
        WhisperOptions options;
        options.modelFolder = folder;
        options.language = language;
        return createWhisperRecognizer(options, why);
    };
    parts.dictation = createSpeechDictation(engines);
    parts.voicePermissions = [engines](std::function<void(Dictation::Permissions)> done) {
        requestSpeechPermissions(std::move(done), engines);
    };
    parts.speechModels = speechModels;
    parts.whisperInstalled = engines.whisperInstalled;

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
    if (portal && portal->binding() == PortalHotKeyPlatform::Binding::Waiting) {
        QObject::connect(portal.get(), &PortalHotKeyPlatform::bindingChanged, &delegate, [&, route] {
            if (portal->binding() == PortalHotKeyPlatform::Binding::Bound) {
                qCInfo(lcWayland) << "hot keys through the GlobalShortcuts portal: confirmed";
                *route = HotKeyRoute::Portal;
            } else {
                qCInfo(lcWayland) << "GlobalShortcuts portal not used:" << portal->failure();
                composite->setPrimary(commandHotKeys);
                *route = commandsRoute();
            }
            delegate.registerHotKeysAgain();
        });
    }
    if (portal) {
        // The user may change our keys in the desktop's settings: the home window follows.
        QObject::connect(portal.get(), &PortalHotKeyPlatform::triggersChanged, &delegate,
                         [&delegate] { delegate.updateHotKeyHelp(); });
    }
    if (wayland.remoteDesktop) {
        QObject::connect(wayland.remoteDesktop.get(), &RemoteDesktopKeySender::stateChanged, &delegate,
                         [&delegate] { delegate.updateReach(); });
    }
    // The RemoteDesktop session is not opened here: the desktop may ask the user (GNOME
    // 43 at every session), which belongs to the first paste, not to the login.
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
