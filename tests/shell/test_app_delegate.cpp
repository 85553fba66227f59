// SPDX-License-Identifier: MIT
// The tray application's delegate over the in-memory desktop, hot keys and recogniser:
// the tap-or-hold rule of the ask key, the reply key, the menu and when it is rebuilt,
// the configuration check, the window reuse rules and the panel's placement.
#include "tests/support/shell_test_env.h"

#include "desktop/dictation.h"
#include "desktop/fake/fake_desktop.h"
#include "desktop/fake/fake_hot_key_platform.h"
#include "desktop/fake/fake_speech.h"
#include "desktop/hot_key.h"
#include "desktop/x11/x11_window_hints.h"
#include "panel/panel_view.h"
#include "session/preferences.h"
#include "session/quick_actions.h"
#include "session/session.h"
#include "shell/agent_panel.h"
#include "shell/app_delegate.h"
#include "shell/status_menu.h"
#include "windows/autostart.h"
#include "windows/home_model.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QWindow>

namespace {

using Kind = Session::Phase::Kind;
constexpr quint32 kPressed = HotKeyPlatform::kEventHotKeyPressed;
constexpr quint32 kReleased = HotKeyPlatform::kEventHotKeyReleased;

QStringList titles(const QList<StatusMenuItem>& items)
{
    QStringList out;
    for (const auto& item : items)
        out << (item.separator ? QStringLiteral("---") : item.title);
    return out;
}

AgentConfig config(std::optional<QString> email = QStringLiteral("ada@example.com"))
{
    return AgentConfig{QStringLiteral("https://tolvane.example"), QStringLiteral("tok"), email};
}

} // namespace

class TestAppDelegate : public QObject {
    Q_OBJECT

    FakeDesktop m_desktop;
    std::shared_ptr<FakeHotKeyPlatform> m_hotKeys;
    FakeSpeechRecognizer* m_recognizer = nullptr;
    std::unique_ptr<AppDelegate> m_app;
    QList<QUrl> m_opened;

    void launch(bool signedIn = true)
    {
        ShellTestEnv::removeConfig();
        if (signedIn)
            ShellTestEnv::writeConfig(config());
        m_hotKeys = std::make_shared<FakeHotKeyPlatform>();
        auto recognizer = std::make_unique<FakeSpeechRecognizer>();
        m_recognizer = recognizer.get();
        AppDelegate::Parts parts;
        parts.desktop = m_desktop.services();
        parts.desktop.windowHints = std::make_shared<X11WindowHints>();
        parts.hotKeys = m_hotKeys;
        parts.dictation =
            std::make_unique<Dictation>(std::make_unique<FakeAudioInput>(), std::move(recognizer));
        parts.voicePermissions = [](std::function<void(Dictation::Permissions)> done) {
            done({true, true, {}});
        };
        parts.openUrl = [this](const QUrl& url) { m_opened << url; };
        parts.useTray = false;
        m_opened.clear();
        m_app = std::make_unique<AppDelegate>(std::move(parts));
        m_app->applicationDidFinishLaunching();
    }

    void press(HotKey* key)
    {
        m_hotKeys->deliver(kPressed, key->id());
        QCoreApplication::processEvents();
    }
    void release(HotKey* key)
    {
        m_hotKeys->deliver(kReleased, key->id());
        QCoreApplication::processEvents();
    }

private slots:
    void cleanup()
    {
        m_app.reset();
        Preferences::setAutoInsert(false);
    }

    void launchRegistersBothHotKeysAndOpensWindows()
    {
        launch(false);
        QVERIFY(m_app->hotKey()->isRegistered());
        QCOMPARE(m_app->hotKey()->keyCode(), 49u);
        QCOMPARE(m_app->hotKey()->modifiers(), 0x800u);
        QCOMPARE(m_app->replyHotKey()->modifiers(), 0xA00u);
        QVERIFY(!m_app->replyHotKey()->onRelease);
        // Without a configuration: the home window and the sign-in window in front of it.
        QVERIFY(m_app->homeWindow() && m_app->homeWindow()->isVisible());
        QVERIFY(m_app->signInWindow() && m_app->signInWindow()->isVisible());
        QCOMPARE(m_app->signInWindow()->windowTitle(), QStringLiteral("Sign in to Tolvane"));
        QCOMPARE(m_app->homeWindow()->windowTitle(), QStringLiteral("Tolvane"));
    }

    void takenHotKeyIsReportedToHome()
    {
        m_hotKeys = std::make_shared<FakeHotKeyPlatform>();
        launch();
        QVERIFY(m_app->home().hotKeyOK());
        cleanup();
        // Another client holds Alt+Space: the home model says so and the key never fires.
        auto platform = std::make_shared<FakeHotKeyPlatform>();
        platform->taken.append({49u, 0x800u});
        AppDelegate::Parts parts;
        parts.desktop = m_desktop.services();
        parts.desktop.windowHints = std::make_shared<X11WindowHints>();
        parts.hotKeys = platform;
        parts.dictation = std::make_unique<Dictation>(std::make_unique<FakeAudioInput>(),
                                                      std::make_unique<FakeSpeechRecognizer>());
        parts.voicePermissions = [](std::function<void(Dictation::Permissions)> done) { done({}); };
        parts.useTray = false;
        AppDelegate app(std::move(parts));
        // Registration happens at launch, with the platform the parts name.
        m_hotKeys = platform;
        app.applicationDidFinishLaunching();
        QVERIFY(!app.hotKey()->isRegistered());
        QVERIFY(!app.home().hotKeyOK());
        QVERIFY(app.replyHotKey()->isRegistered());
    }

    void tapOpensTheFocusedPanel()
    {
        launch();
        press(m_app->hotKey());
        QVERIFY(m_app->isPressed());
        QCOMPARE(m_app->session().phase().kind, Kind::Idle);
        release(m_app->hotKey());
        QCOMPARE(m_app->session().phase().kind, Kind::Typing);
        QVERIFY(!m_app->isPressed());
        QVERIFY(m_app->panel()->isVisible());
        QVERIFY(!m_app->panel()->testAttribute(Qt::WA_ShowWithoutActivating));
        // The timer was stopped by the release: nothing more happens after 0.3 s.
        QTest::qWait(AppDelegate::kHoldThresholdMs + 100);
        QCOMPARE(m_app->session().phase().kind, Kind::Typing);
    }

    void holdStartsDictationWithoutFocusAndReleaseSends()
    {
        launch();
        press(m_app->hotKey());
        QTRY_COMPARE_WITH_TIMEOUT(m_app->session().phase().kind, Kind::Listening, 1000);
        QVERIFY(m_app->panel()->isVisible());
        QVERIFY(m_app->panel()->testAttribute(Qt::WA_ShowWithoutActivating));
        // The grab ends so the copy fallback's stroke can reach the application.
        QCOMPARE(m_hotKeys->endActiveGrabCalls, 1);
        m_recognizer->deliverPartial(QStringLiteral("make it"));
        QTRY_COMPARE(m_app->session().request(), QStringLiteral("make it"));
        release(m_app->hotKey());
        m_recognizer->deliverFinal(QStringLiteral("make it shorter"));
        // Sent: the session leaves listening (it asks the configured server).
        QTRY_VERIFY(m_app->session().phase().kind != Kind::Listening);
        QCOMPARE(m_app->session().request(), QStringLiteral("make it shorter"));
        QVERIFY(!m_app->isPressed());
    }

    void nothingHeardTakesTheKeyboard()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("focus follows the X server's rules");
        launch();
        press(m_app->hotKey());
        QTRY_COMPARE_WITH_TIMEOUT(m_app->session().phase().kind, Kind::Listening, 1000);
        AgentPanel* panel = m_app->panel();
        QVERIFY(panel->showsWithoutFocus());
        release(m_app->hotKey());
        m_recognizer->deliverFinal(QString());
        QTRY_COMPARE(m_app->session().phase().kind, Kind::Typing);
        // Nothing was heard, so the user types instead: the panel takes the keyboard, with
        // the request field focused, and typing and Escape reach it.
        QTRY_VERIFY_WITH_TIMEOUT(panel->isActiveWindow(), 2000);
        auto* view = panel->findChild<PanelView*>();
        QVERIFY(view);
        QTRY_COMPARE(QApplication::focusWidget(), view->requestField());

        // The next hold shows the panel without the focus again.
        m_app->session().close();
        press(m_app->hotKey());
        QTRY_COMPARE_WITH_TIMEOUT(m_app->session().phase().kind, Kind::Listening, 1000);
        QVERIFY(panel->showsWithoutFocus());
        release(m_app->hotKey());
    }

    void pressWhileOpenCloses_data()
    {
        QTest::addColumn<bool>("reply");
        QTest::newRow("ask key") << false;
        QTest::newRow("reply key") << true;
    }
    void pressWhileOpenCloses()
    {
        QFETCH(bool, reply);
        launch();
        m_app->askFromMenu();
        QCOMPARE(m_app->session().phase().kind, Kind::Typing);
        QVERIFY(m_app->panel()->isVisible());
        HotKey* key = reply ? m_app->replyHotKey() : m_app->hotKey();
        press(key);
        QCOMPARE(m_app->session().phase().kind, Kind::Idle);
        QVERIFY(!m_app->panel()->isVisible());
        QVERIFY(!m_app->isPressed());
        release(key);
        QTest::qWait(AppDelegate::kHoldThresholdMs + 100);
        // The release that follows does nothing.
        QCOMPARE(m_app->session().phase().kind, Kind::Idle);
        QVERIFY(!m_app->panel()->isVisible());
    }

    void replyKeyStartsAReplyWithTheClipboard()
    {
        launch();
        m_desktop.clipboard->setText(QStringLiteral("  Can we meet Thursday?\n"));
        press(m_app->replyHotKey());
        QCOMPARE(m_app->session().phase().kind, Kind::Typing);
        QCOMPARE(m_app->session().copied(), std::optional<QString>(QStringLiteral("Can we meet Thursday?")));
        QVERIFY(m_app->panel()->isVisible());
        release(m_app->replyHotKey());
        QCOMPARE(m_app->session().phase().kind, Kind::Typing);
    }

    void menuFollowsTheConfiguration_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<std::optional<QString>>("email");
        QTest::addColumn<QStringList>("expected");
        const QStringList head = {QStringLiteral("Ask (tap Alt+Space · hold to talk)"),
                                  QStringLiteral("Reply to copied text (Alt+Shift+Space)"),
                                  QStringLiteral("Auto-insert answers"), QStringLiteral("Open Tolvane…"),
                                  QStringLiteral("Web settings (Connected Accounts)…")};
        const QStringList tail = {QStringLiteral("Accessibility: granted"), QStringLiteral("---"),
                                  QStringLiteral("Quit Tolvane")};
        QTest::newRow("signed out") << false << std::optional<QString>()
                                    << head + QStringList{QStringLiteral("---"), QStringLiteral("Sign in…")} +
                tail;
        QTest::newRow("signed in") << true << std::optional<QString>(QStringLiteral("ada@example.com"))
                                   << head +
                QStringList{QStringLiteral("Search Tolvane history…"), QStringLiteral("---"),
                            QStringLiteral("Signed in: ada@example.com"), QStringLiteral("Add iPhone…"),
                            QStringLiteral("Sign out")} +
                tail;
        QTest::newRow("no e-mail") << true << std::optional<QString>()
                                   << head +
                QStringList{QStringLiteral("Search Tolvane history…"), QStringLiteral("---"),
                            QStringLiteral("Signed in: tolvane.example"), QStringLiteral("Add iPhone…"),
                            QStringLiteral("Sign out")} +
                tail;
    }
    void menuFollowsTheConfiguration()
    {
        QFETCH(bool, signedIn);
        QFETCH(std::optional<QString>, email);
        QFETCH(QStringList, expected);
        StatusMenuState state;
        if (signedIn)
            state.config = config(email);
        state.accessibilityTrusted = true;
        const auto items = statusMenuItems(state);
        QCOMPARE(titles(items), expected);
        QCOMPARE(items.last().shortcut, QStringLiteral("Ctrl+Q"));
        for (const auto& item : items)
            if (item.title.startsWith(QLatin1String("Signed in: ")))
                QVERIFY(!item.enabled);
    }

    void menuNamesUntrustedAccessibilityAndTheCheckMark()
    {
        StatusMenuState state;
        state.autoInsert = true;
        const auto items = statusMenuItems(state);
        QVERIFY(titles(items).contains(QStringLiteral("Grant Accessibility…")));
        QVERIFY(items[2].checkable && items[2].checked);
    }

    void launchMenuShowsTheAccessibilityTheLaunchRequestGave_data()
    {
        QTest::addColumn<bool>("trustedBefore");
        QTest::addColumn<bool>("grantOnPrompt");
        QTest::addColumn<QString>("expected");
        QTest::newRow("granted before launch") << true << false << QStringLiteral("Accessibility: granted");
        QTest::newRow("granted by the launch request")
            << false << true << QStringLiteral("Accessibility: granted");
        QTest::newRow("still not granted") << false << false << QStringLiteral("Grant Accessibility…");
    }
    void launchMenuShowsTheAccessibilityTheLaunchRequestGave()
    {
        QFETCH(bool, trustedBefore);
        QFETCH(bool, grantOnPrompt);
        QFETCH(QString, expected);
        m_desktop.accessibility->trusted = trustedBefore;
        m_desktop.accessibility->grantOnPrompt = grantOnPrompt;
        launch();
        m_desktop.accessibility->trusted = true;
        m_desktop.accessibility->grantOnPrompt = true;
        const QStringList shown = titles(m_app->menuItems());
        QVERIFY2(shown.contains(expected), qPrintable(shown.join(QLatin1String(" | "))));
    }

    void autoInsertToggleRebuildsTheMenu()
    {
        launch();
        QSignalSpy rebuilt(m_app.get(), &AppDelegate::menuRebuilt);
        m_app->toggleAutoInsert();
        QTRY_VERIFY(rebuilt.count() >= 1);
        QVERIFY(Preferences::autoInsert());
        QVERIFY(m_app->menuItems()[2].checked);
        // A change made elsewhere (the panel, the home window) shows too.
        Preferences::setAutoInsert(false);
        QTRY_VERIFY(!m_app->menuItems()[2].checked);
    }

    void configurationCheckFollowsTheFile()
    {
        launch();
        QSignalSpy rebuilt(m_app.get(), &AppDelegate::menuRebuilt);
        m_app->checkConfiguration();
        QCOMPARE(rebuilt.count(), 0); // unchanged: nothing rebuilt
        ShellTestEnv::removeConfig();
        m_app->checkConfiguration();
        QCOMPARE(rebuilt.count(), 1);
        QVERIFY(!m_app->session().config());
        QVERIFY(titles(m_app->menuItems()).contains(QStringLiteral("Sign in…")));
        // A sign-in made from the command line arrives the same way.
        ShellTestEnv::writeConfig(config(QStringLiteral("grace@example.com")));
        m_app->checkConfiguration();
        QCOMPARE(rebuilt.count(), 2);
        QVERIFY(titles(m_app->menuItems()).contains(QStringLiteral("Signed in: grace@example.com")));
    }

    void windowsAreReusedOrMadeAnew()
    {
        launch(false);
        QWidget* home = m_app->homeWindow();
        m_app->showHome();
        m_app->showHome();
        QCOMPARE(m_app->homeWindow(), home);
        QPointer<QWidget> first = m_app->signInWindow();
        m_app->showSignIn();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(m_app->signInWindow() != first.data());
        QVERIFY(!first || !first->isVisible());
        int visibleSignIns = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == QStringLiteral("Sign in to Tolvane"))
                ++visibleSignIns;
        QCOMPARE(visibleSignIns, 1);
    }

    void homeWindowSwitchesAutostart()
    {
        launch();
        auto* toggle = m_app->homeWindow()->findChild<QAbstractButton*>(QStringLiteral("autostart"));
        QVERIFY(toggle);
        QVERIFY(!toggle->isChecked());
        toggle->click();
        QVERIFY(Autostart::isEnabled());
        QVERIFY(QFile::exists(Autostart::entryPath()));
        toggle->click();
        QVERIFY(!Autostart::isEnabled());
        QVERIFY(!QFile::exists(Autostart::entryPath()));
    }

    void webPagesOpenOnTheConfiguredServer()
    {
        launch();
        m_app->openSettings();
        m_app->openHistory();
        QCOMPARE(m_opened,
                 (QList<QUrl>{QUrl(QStringLiteral("https://tolvane.example/app")),
                              QUrl(QStringLiteral("https://tolvane.example/app#history"))}));
        ShellTestEnv::removeConfig();
        m_opened.clear();
        m_app->openHistory();
        QVERIFY(m_opened.isEmpty());
    }

    void instanceMessagesRunTheirActions()
    {
        launch();
        m_app->homeWindow()->hide();
        m_app->handleInstanceMessage({QStringLiteral("/usr/bin/tolvane")});
        QVERIFY(m_app->homeWindow()->isVisible());
        m_app->handleInstanceMessage({QStringLiteral("tolvane"), QStringLiteral("--panel")});
        QCOMPARE(m_app->session().phase().kind, Kind::Typing);
        m_app->handleInstanceMessage({QStringLiteral("tolvane"), QStringLiteral("--reply")});
        QCOMPARE(m_app->session().phase().kind, Kind::Idle); // open: the reply action closes
    }

    // `tolvane --panel` is a press of the ask key (GNOME's custom shortcut runs it): a
    // second press closes, and the commands a held shortcut repeats count as one press,
    // so the activation keeps the application it captured.
    void panelCommandTogglesAndIgnoresRepeats_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("ask") << QStringLiteral("--panel");
        QTest::newRow("reply") << QStringLiteral("--reply");
    }
    void panelCommandTogglesAndIgnoresRepeats()
    {
        QFETCH(QString, command);
        const Kind opened = Kind::Typing;
        launch();
        m_desktop.clipboard->setText(QStringLiteral("Can we meet?"));
        m_desktop.workspace->frontmost = RunningApplication{42, QStringLiteral("Text Editor"), {}, {}, 0};
        const auto run = [this, &command] {
            m_app->handleInstanceMessage({QStringLiteral("tolvane"), command});
            QCoreApplication::processEvents();
        };
        run();
        QCOMPARE(m_app->session().phase().kind, opened);
        QVERIFY(m_app->panel()->isVisible());
        // Held for a second: GNOME runs the command again every few hundred ms. Our own
        // panel is in front now, so a new capture would name no application.
        m_desktop.workspace->frontmost.reset();
        for (int i = 0; i < 3; ++i) {
            QTest::qWait(AppDelegate::kCommandRepeatMs / 2);
            run();
            QCOMPARE(m_app->session().phase().kind, opened);
        }
        QVERIFY(m_app->panel()->isVisible());
        QCOMPARE(m_app->session().context().app->localizedName, QStringLiteral("Text Editor"));

        // Let go, press again: the panel closes, and the repeats of that press do not open it.
        QTest::qWait(AppDelegate::kCommandRepeatMs + 100);
        run();
        QCOMPARE(m_app->session().phase().kind, Kind::Idle);
        QVERIFY(!m_app->panel()->isVisible());
        QTest::qWait(AppDelegate::kCommandRepeatMs / 2);
        run();
        QCOMPARE(m_app->session().phase().kind, Kind::Idle);

        // Closed otherwise (Escape) right after a command opened it: the keys were let go,
        // so the next command is a new press however soon it comes.
        QTest::qWait(AppDelegate::kCommandRepeatMs + 100);
        run();
        QCOMPARE(m_app->session().phase().kind, opened);
        m_app->session().close();
        run();
        QCOMPARE(m_app->session().phase().kind, opened);
    }

    void panelPlacementAndTopAnchor()
    {
        QCOMPARE(AgentPanel::placement(QRect(0, 0, 1920, 1080)), QPoint(750, 194));
        QCOMPARE(AgentPanel::placement(QRect(1920, 24, 1280, 1000)), QPoint(2350, 204));
        // Without quick actions (which the reply box replaces) the reply box only adds height.
        QVERIFY(QuickActions::save(*Preferences::settings(), {}));
        launch();
        m_app->askFromMenu();
        AgentPanel* panel = m_app->panel();
        // The content changed while the panel was hidden: it is shown at the new size.
        QCOMPARE(panel->size(), panel->content()->sizeHint());
        QVERIFY(panel->anchorTop());
        const int top = panel->geometry().top();
        QCOMPARE(top, *panel->anchorTop());
        const int before = panel->height();
        m_app->session().setCopied(QStringLiteral("A long message to reply to"));
        QTRY_VERIFY(panel->height() > before);
        QCOMPARE(panel->geometry().top(), top);
        QVERIFY(QuickActions::restoreDefaults(*Preferences::settings()));
    }
};

SHELL_TEST_MAIN(TestAppDelegate)
#include "test_app_delegate.moc"
