// SPDX-License-Identifier: MIT
// The Wayland logic that needs no compositor: the order of the compositor-bound hot key's
// commands, the combined hot-key backends, and how the workspace names a native window.
#include "desktop/app_keys.h"
#include "desktop/fake/fake_desktop.h"
#include "desktop/fake/fake_hot_key_platform.h"
#include "desktop/wayland/command_hot_key_platform.h"
#include "desktop/wayland/composite_hot_key_platform.h"
#include "desktop/wayland/evdev_stroke.h"
#include "desktop/wayland/gnome_custom_shortcut.h"
#include "desktop/wayland/process_start_clock.h"
#include "desktop/wayland/wayland_workspace.h"
#include "desktop/wayland/xwayland_key_sender.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Command = CommandHotKeyPlatform::Command;

struct Step {
    Command command;
    qint64 startedAt; // the sender's start time (ms here; the platform only compares)
    int waitMs = 0;   // pause before this step
};

// "P" for a press, "R" for a release, in the order the handler saw them.
QString run(const QList<Step>& steps)
{
    CommandHotKeyPlatform platform;
    QString seen;
    platform.installEventHandler([&](const HotKeyPlatform::Event* e) {
        seen += e->kind == HotKeyPlatform::kEventHotKeyPressed ? QLatin1Char('P') : QLatin1Char('R');
        return 0;
    });
    platform.registerHotKey(49, HotKeyPlatform::kOptionKey, {0, 1});
    for (const Step& step : steps) {
        if (step.waitMs > 0)
            QTest::qWait(step.waitMs);
        platform.deliver(step.command, step.startedAt);
    }
    return seen;
}

class StubX11Workspace : public Workspace {
public:
    std::optional<RunningApplication> front;
    QList<RunningApplication> activated;
    std::optional<RunningApplication> frontmostApplication() override { return front; }
    void activate(const RunningApplication& app) override { activated << app; }
    void openUrl(const QUrl&) override {}
};

} // namespace

Q_DECLARE_METATYPE(QList<Step>)

class TestWayland : public QObject {
    Q_OBJECT
private slots:
    // Every key an application's copy or paste may be given (app-keys.conf) can be typed
    // into a Wayland window: Emacs pastes with Shift+Insert.
    void everyAppKeyHasAnEvdevCode()
    {
        QStringList names{QStringLiteral("insert"), QStringLiteral("home"),      QStringLiteral("end"),
                          QStringLiteral("delete"), QStringLiteral("return"),    QStringLiteral("tab"),
                          QStringLiteral("space"),  QStringLiteral("backspace"), QStringLiteral("escape")};
        for (char letter = 'a'; letter <= 'z'; ++letter)
            names << QString(QChar::fromLatin1(letter));
        int known = 0;
        for (const QString& name : std::as_const(names)) {
            const std::optional<KeyChord> chord =
                AppKeyTable::parseChord(QStringLiteral("Ctrl+Shift+") + name);
            if (!chord)
                continue; // not a key the tables may name
            ++known;
            const std::vector<EvdevStroke::Key> keys = EvdevStroke::keys(chord->keyCode, chord->flags);
            QVERIFY2(keys.size() == 6, qPrintable(name)); // two modifiers and the key, down and up
        }
        QCOMPARE(known, names.size());
    }

    void commandsGiveOnePressAndOneRelease_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<QString>("events");
        const Step down10{Command::Down, 10}, up20{Command::Up, 20};
        QTest::newRow("tap in order") << QList<Step>{down10, up20} << "PR";
        QTest::newRow("release overtook its press") << QList<Step>{up20, down10} << "PR";
        QTest::newRow("hold: the press repeats") << QList<Step>{down10, {Command::Down, 15}, up20} << "PRPR";
        QTest::newRow("release alone") << QList<Step>{up20} << "";
        QTest::newRow("an older release is not this press's") << QList<Step>{{Command::Up, 5}, down10} << "P";
        QTest::newRow("a late release is dropped after the window")
            << QList<Step>{up20, {Command::Down, 10, CommandHotKeyPlatform::kReorderWindowMs + 100}} << "P";
        QTest::newRow("second tap") << QList<Step>{down10, up20, {Command::Down, 30}, {Command::Up, 40}}
                                    << "PRPR";
    }
    void commandsGiveOnePressAndOneRelease()
    {
        QFETCH(QList<Step>, steps);
        QFETCH(QString, events);
        QCOMPARE(run(steps), events);
    }

    // A press that took long to arrive waits as long for its release; a prompt one goes at
    // once. Times here are real (the platform compares them with the monotonic clock).
    void latePressWaitsForItsRelease()
    {
        CommandHotKeyPlatform platform;
        QString seen;
        QElapsedTimer clock;
        QList<qint64> at;
        platform.installEventHandler([&](const HotKeyPlatform::Event* e) {
            seen += e->kind == HotKeyPlatform::kEventHotKeyPressed ? QLatin1Char('P') : QLatin1Char('R');
            at << clock.elapsed();
            return 0;
        });
        platform.registerHotKey(49, HotKeyPlatform::kOptionKey, {0, 1});
        const auto now = &ProcessStartClock::nowNs;
        clock.start();
        // Started 150 ms ago: held back; its release comes 100 ms later, still a tap.
        platform.deliver(Command::Down, now() - 150'000'000);
        QCOMPARE(seen, QString());
        QTest::qWait(100);
        platform.deliver(Command::Up, now() - 140'000'000);
        QCOMPARE(seen, QStringLiteral("PR"));
        // A late press without a release reaches the handler once the hold-back is over.
        seen.clear();
        at.clear();
        clock.restart();
        platform.deliver(Command::Down, now() - 80'000'000);
        QTRY_COMPARE(seen, QStringLiteral("P"));
        QVERIFY2(at.first() >= 70, qPrintable(QString::number(at.first())));
        platform.deliver(Command::Up, now());
        QCOMPARE(seen, QStringLiteral("PR"));
        // A prompt press goes at once.
        seen.clear();
        platform.deliver(Command::Down, now() - 2'000'000);
        QCOMPARE(seen, QStringLiteral("P"));
    }

    // The commands are ordered by when they were forked, not by when they ran: a process
    // forked first that reads its clock last (a busy machine scheduling it late) still
    // comes first.
    void processStartOrdersByFork()
    {
        int pipes[2][2];
        QVERIFY(::pipe(pipes[0]) == 0 && ::pipe(pipes[1]) == 0);
        const auto child = [](int fd, int delayMs) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::usleep(useconds_t(delayMs) * 1000);
                const qint64 started = ProcessStartClock::thisProcessNs();
                _exit(::write(fd, &started, sizeof started) == sizeof started ? 0 : 1);
            }
            return pid;
        };
        const qint64 before = ProcessStartClock::nowNs();
        const pid_t first = child(pipes[0][1], 150);
        ::usleep(40 * 1000);
        const pid_t second = child(pipes[1][1], 0);
        ::close(pipes[0][1]);
        ::close(pipes[1][1]);
        qint64 started[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(::read(pipes[i][0], &started[i], sizeof started[i]), ssize_t(sizeof started[i]));
            ::close(pipes[i][0]);
        }
        ::waitpid(first, nullptr, 0);
        ::waitpid(second, nullptr, 0);
        const qint64 tick = 1000000000 / sysconf(_SC_CLK_TCK);
        QVERIFY2(started[0] >= before - tick, qPrintable(QString::number((started[0] - before) / 1000000)));
        QVERIFY2(started[1] - started[0] >= 40'000'000 - tick,
                 qPrintable(QStringLiteral("forked %1 ms apart").arg((started[1] - started[0]) / 1000000)));
        QVERIFY(started[1] <= ProcessStartClock::nowNs());
    }

    void commandsGoToTheAskHotKey()
    {
        CommandHotKeyPlatform platform;
        QList<quint32> ids;
        platform.installEventHandler([&](const HotKeyPlatform::Event* e) {
            ids << e->identifier->id;
            return 0;
        });
        const auto ask = platform.registerHotKey(49, HotKeyPlatform::kOptionKey, {0, 7});
        platform.registerHotKey(49, HotKeyPlatform::kOptionKey | HotKeyPlatform::kShiftKey, {0, 8});
        platform.deliver(Command::Down, 1);
        QCOMPARE(ids, QList<quint32>{7});
        QVERIFY(platform.hasSeenCommand());
        platform.unregisterHotKey(*ask.ref);
        platform.deliver(Command::Up, 2);
        QCOMPARE(ids, (QList<quint32>{7, 8}));
    }

    // The first backend decides; the others join where they can.
    void compositeFollowsThePrimaryBackend_data()
    {
        QTest::addColumn<bool>("primaryTaken");
        QTest::addColumn<bool>("secondaryTaken");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<int>("secondaryRegistrations");
        QTest::newRow("both accept") << false << false << true << 1;
        QTest::newRow("secondary refuses") << false << true << true << 0;
        QTest::newRow("primary refuses") << true << false << false << 0;
    }
    void compositeFollowsThePrimaryBackend()
    {
        QFETCH(bool, primaryTaken);
        QFETCH(bool, secondaryTaken);
        QFETCH(bool, registered);
        QFETCH(int, secondaryRegistrations);
        auto primary = std::make_shared<FakeHotKeyPlatform>();
        auto secondary = std::make_shared<FakeHotKeyPlatform>();
        if (primaryTaken)
            primary->taken << qMakePair(49u, 0x800u);
        if (secondaryTaken)
            secondary->taken << qMakePair(49u, 0x800u);
        CompositeHotKeyPlatform composite({primary, secondary});
        int handled = 0;
        composite.installEventHandler([&](const HotKeyPlatform::Event*) { return ++handled, 0; });
        const auto r = composite.registerHotKey(49, 0x800, {0, 1});
        QCOMPARE(r.status == HotKeyPlatform::kNoErr, registered);
        QCOMPARE(int(secondary->registrations.size()), secondaryRegistrations);
        primary->deliver(HotKeyPlatform::kEventHotKeyPressed, 1);
        secondary->deliver(HotKeyPlatform::kEventHotKeyReleased, 1);
        QCOMPARE(handled, 2);
        if (r.ref) {
            composite.unregisterHotKey(*r.ref);
            QVERIFY(primary->registrations.empty() && secondary->registrations.empty());
        }
    }

    // A shortcuts portal that fails after start-up gives its place to the next backend:
    // its registrations end with it, the XWayland grab stays, events of the new one arrive.
    void compositeTakesANewPrimary()
    {
        auto portal = std::make_shared<FakeHotKeyPlatform>();
        auto grab = std::make_shared<FakeHotKeyPlatform>();
        auto next = std::make_shared<FakeHotKeyPlatform>();
        CompositeHotKeyPlatform composite({portal, grab});
        int handled = 0;
        composite.installEventHandler([&](const HotKeyPlatform::Event*) { return ++handled, 0; });
        const auto before = composite.registerHotKey(49, 0x800, {0, 1});
        QVERIFY(before.ref);

        composite.setPrimary(next);
        QVERIFY(portal->registrations.empty());
        QCOMPARE(grab->registrations.size(), size_t(1));
        QCOMPARE(next->installCalls, 1);
        composite.unregisterHotKey(*before.ref); // what the application does next
        QVERIFY(grab->registrations.empty());
        QVERIFY(next->unregistered.isEmpty()); // no stale reference reaches the new backend
        const auto after = composite.registerHotKey(49, 0x800, {0, 1});
        QVERIFY(after.ref);
        QCOMPARE(next->registrations.size(), size_t(1));
        next->deliver(HotKeyPlatform::kEventHotKeyPressed, 1);
        QCOMPARE(handled, 1);
    }

    void workspaceNamesTheFocusedApplication_data()
    {
        QTest::addColumn<qint64>("xPid");       // the X active window's process (-1: none)
        QTest::addColumn<qint64>("focusedPid"); // accessibility's focused process (0: none)
        QTest::addColumn<QString>("focusedName");
        QTest::addColumn<QString>("entry"); // what the desktop entries answer
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<QString>("name");
        const qint64 self = ::getpid();
        QTest::newRow("XWayland window") << qint64(4242) << qint64(77) << "gedit"
                                         << "" << qint64(4242) << "XTerm";
        QTest::newRow("our own X window") << self << qint64(77) << "gedit"
                                          << "Text Editor" << qint64(77) << "Text Editor";
        QTest::newRow("X window without process") << qint64(0) << qint64(77) << "gedit"
                                                  << "" << qint64(77) << "gedit";
        QTest::newRow("no X window") << qint64(-1) << qint64(77) << "gedit"
                                     << "Text Editor" << qint64(77) << "Text Editor";
        QTest::newRow("nothing focused") << qint64(-1) << qint64(0) << ""
                                         << "" << qint64(0) << "";
    }
    void workspaceNamesTheFocusedApplication()
    {
        QFETCH(qint64, xPid);
        QFETCH(qint64, focusedPid);
        QFETCH(QString, focusedName);
        QFETCH(QString, entry);
        QFETCH(qint64, pid);
        QFETCH(QString, name);
        auto x11 = std::make_shared<StubX11Workspace>();
        if (xPid >= 0)
            x11->front = RunningApplication{xPid, QStringLiteral("XTerm"), QStringLiteral("XTerm"), {}, 99};
        WaylandWorkspace workspace(
            x11,
            [&]() -> std::optional<WaylandWorkspace::Focused> {
                if (focusedPid == 0)
                    return std::nullopt;
                return WaylandWorkspace::Focused{focusedPid, focusedName};
            },
            [&](const QString&, const QString&) -> std::optional<QString> {
                return entry.isEmpty() ? std::nullopt : std::optional<QString>(entry);
            });
        const auto app = workspace.frontmostApplication();
        QCOMPARE(app ? app->processId : 0, pid);
        QCOMPARE(app && app->localizedName ? *app->localizedName : QString(), name);
    }

    // A script's interpreter has a desktop entry of its own ("Python (v3.11)"), which is
    // not the application the user works in.
    void interpreterIsNotTheApplication()
    {
        QString asked = QStringLiteral("unset");
        WaylandWorkspace workspace(
            nullptr, [] { return std::optional<WaylandWorkspace::Focused>({qint64(::getpid()), "Target"}); },
            [&](const QString&, const QString& executable) -> std::optional<QString> {
                asked = executable;
                return std::nullopt;
            });
        // This test runs as its own executable: its program is matched.
        QCOMPARE(workspace.frontmostApplication()->localizedName, std::optional<QString>("Target"));
        QCOMPARE(asked, QStringLiteral("test_wayland"));
    }

    // Without a Wayland way to type, strokes reach XWayland windows only.
    void xwaylandKeysReachOnlyXWindows()
    {
        auto x11 = std::make_shared<FakeKeySender>();
        XWaylandKeySender keys(x11);
        QVERIFY(keys.reaches(RunningApplication{5, {}, {}, {}, 123}));
        QVERIFY(!keys.reaches(RunningApplication{6, {}, {}, {}, 0}));
        QVERIFY(!keys.reaches(std::nullopt));
        keys.send(KeyCode::kV, KeyFlag::kCommand);
        QCOMPARE(x11->strokes.size(), 1);
    }

    void gnomeShortcutListGainsOurEntryOnce_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("expected");
        const QString ours = QString::fromLatin1(GnomeCustomShortcut::kPath);
        QTest::newRow("empty") << "@as []"
                               << "['" + ours + "']";
        QTest::newRow("others") << "['/a/custom0/']"
                                << "['/a/custom0/', '" + ours + "']";
        QTest::newRow("already there") << "['" + ours + "', '/b/']" << "['" + ours + "', '/b/']";
    }
    void gnomeShortcutListGainsOurEntryOnce()
    {
        QFETCH(QString, list);
        QFETCH(QString, expected);
        QCOMPARE(GnomeCustomShortcut::withPath(list, QString::fromLatin1(GnomeCustomShortcut::kPath)),
                 expected);
    }

    // Through the real gsettings with a file backend in a temporary folder: what GNOME's
    // keyboard settings would read.
    void gnomeShortcutIsStored()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty())
            QSKIP("no gsettings");
        QTemporaryDir config;
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        const auto get = [](const QStringList& args) {
            QProcess p;
            p.start(QStringLiteral("gsettings"), QStringList{QStringLiteral("get")} + args);
            p.waitForFinished(5000);
            return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()).trimmed() : QString();
        };
        const QString list = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
        if (get({list, QStringLiteral("custom-keybindings")}).isEmpty())
            QSKIP("GNOME's media-keys schema is not installed");
        const QString ask = QString::fromLatin1(GnomeCustomShortcut::kPath);
        const QString reply = QString::fromLatin1(GnomeCustomShortcut::kReplyPath);
        const QString entry =
            QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:") + ask;
        QCOMPARE(GnomeCustomShortcut::binding(ask), QString()); // not there yet
        const QList<GnomeCustomShortcut::Entry> ours{
            {ask, QStringLiteral("Tolvane"), QStringLiteral("'/opt/my apps/tolvane' --panel"),
             QString::fromLatin1(GnomeCustomShortcut::kDefaultBinding)},
            {reply, QStringLiteral("Tolvane reply"), QStringLiteral("'/opt/my apps/tolvane' --reply"),
             QString::fromLatin1(GnomeCustomShortcut::kDefaultReplyBinding)}};
        QCOMPARE(GnomeCustomShortcut::add(ours), std::nullopt);
        QCOMPARE(GnomeCustomShortcut::add(ours), std::nullopt);
        QCOMPARE(get({list, QStringLiteral("custom-keybindings")}),
                 QStringLiteral("['%1', '%2']").arg(ask, reply));
        QCOMPARE(get({entry, QStringLiteral("command")}),
                 QStringLiteral("\"'/opt/my apps/tolvane' --panel\""));
        QCOMPARE(get({entry, QStringLiteral("binding")}), QStringLiteral("'<Control><Alt>space'"));
        // What the home window reads back, also after the user changed it in GNOME's settings.
        QCOMPARE(GnomeCustomShortcut::binding(ask), QStringLiteral("<Control><Alt>space"));
        QCOMPARE(GnomeCustomShortcut::binding(reply), QStringLiteral("<Control><Shift><Alt>space"));
        QProcess set;
        set.start(QStringLiteral("gsettings"),
                  {QStringLiteral("set"), entry, QStringLiteral("binding"), QStringLiteral("'<Super>k'")});
        QVERIFY(set.waitForFinished(5000));
        QCOMPARE(GnomeCustomShortcut::binding(ask), QStringLiteral("<Super>k"));
        // GNOME's window menu, which the shortcuts portal must not be offered.
        const QString menu = QStringLiteral("activate-window-menu");
        if (!get({QStringLiteral("org.gnome.desktop.wm.keybindings"), menu}).isEmpty()) {
            QCOMPARE(GnomeCustomShortcut::windowManagerBindings(menu),
                     QStringList{QStringLiteral("<Alt>space")});
            set.start(QStringLiteral("gsettings"),
                      {QStringLiteral("set"), QStringLiteral("org.gnome.desktop.wm.keybindings"), menu,
                       QStringLiteral("['<Super>space', '<Alt>F3']")});
            QVERIFY(set.waitForFinished(5000));
            QCOMPARE(GnomeCustomShortcut::windowManagerBindings(menu),
                     (QStringList{QStringLiteral("<Super>space"), QStringLiteral("<Alt>F3")}));
            set.start(QStringLiteral("gsettings"),
                      {QStringLiteral("set"), QStringLiteral("org.gnome.desktop.wm.keybindings"), menu,
                       QStringLiteral("[]")});
            QVERIFY(set.waitForFinished(5000));
            QCOMPARE(GnomeCustomShortcut::windowManagerBindings(menu), QStringList());
        }
        // A missing gsettings is an error value, not a crash or silence.
        QVERIFY(GnomeCustomShortcut::add(ours, QStringLiteral("/nonexistent/gsettings")));
        QCOMPARE(GnomeCustomShortcut::binding(ask, QStringLiteral("/nonexistent/gsettings")), QString());
        QCOMPARE(GnomeCustomShortcut::windowManagerBindings(menu, QStringLiteral("/nonexistent/gsettings")),
                 QStringList());
        qunsetenv("GSETTINGS_BACKEND");
        qunsetenv("XDG_CONFIG_HOME");
    }

    void activationGoesWhereTheWindowLives()
    {
        auto x11 = std::make_shared<StubX11Workspace>();
        QList<qint64> raised;
        WaylandWorkspace workspace(x11, [] { return std::nullopt; }, {}, [&](qint64 pid) { raised << pid; });
        workspace.activate(RunningApplication{5, {}, {}, {}, 123});
        workspace.activate(RunningApplication{6, {}, {}, {}, 0});
        QCOMPARE(x11->activated.size(), 1);
        QCOMPARE(raised, QList<qint64>{6});
        // When the panel goes, only a native window is brought back by us.
        workspace.returnFocus(RunningApplication{5, {}, {}, {}, 123});
        workspace.returnFocus(RunningApplication{6, {}, {}, {}, 0});
        QCOMPARE(x11->activated.size(), 1);
        QCOMPARE(raised, (QList<qint64>{6, 6}));
    }
};

QTEST_GUILESS_MAIN(TestWayland)
#include "test_wayland.moc"
