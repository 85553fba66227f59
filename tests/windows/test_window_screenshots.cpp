// SPDX-License-Identifier: MIT
// Renders the home, sign-in and pairing windows in their main states, light and dark, on
// a real X display. Run with an output directory as first argument to keep the images
// (docs/screenshots); without one they go to a temporary directory and are only checked.
#include "desktop/fake/fake_speech_model_store.h"
#include "session/preferences.h"
#include "ui/theme.h"
#include "windows/desktop_reach.h"
#include "windows/home_model.h"
#include "windows/home_view.h"
#include "windows/hot_key_help.h"
#include "windows/pair_view.h"
#include "windows/sign_in_view.h"
#include "windows/web_auth_session.h"

#include "tests/support/fixture_server.h"
#include "tests/support/shell_test_env.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

using Response = FixtureServer::Response;
using Appearance = Theme::Appearance;

namespace {

QString g_outputDir;

const QByteArray kMe = "{\"user\":{\"email\":\"ana@example.com\",\"plan\":\"pro\",\"role\":\"user\"}}";
const QByteArray kServerConfig = "{\"google\":true,\"email\":true,\"invite_only\":false}";
const QByteArray kPairing = "{\"code\":\"K7QF-9XM2\",\"deep_link\":\"https://tolvane.example/"
                            "pair?code=K7QF9XM2\",\"expires_in\":299}";

// Accessibility that is simply on or off.
class StaticAccessibility : public Accessibility {
public:
    explicit StaticAccessibility(bool trusted) : m_trusted(trusted) {}
    bool isTrusted() override { return m_trusted; }
    bool requestTrust(bool) override { return m_trusted; }
    void openSettings() override {}
    std::shared_ptr<AccessibleElement> systemWide() override { return nullptr; }

private:
    bool m_trusted;
};

// The home window's parts; with everything granted, Whisper is installed and the tiny
// model is on this computer.
HomeModel::Desktop desktop(bool granted)
{
    auto store = std::make_shared<FakeSpeechModelStore>();
    if (granted)
        store->present.insert("openai/whisper-tiny", "/cache/tiny");
    return {std::make_shared<StaticAccessibility>(granted),
            [granted](std::function<void(Dictation::Permissions)> done) {
                QMetaObject::invokeMethod(
                    qApp,
                    [done, granted] {
                        done({granted, granted,
                              granted ? QStringLiteral("Whisper, openai/whisper-tiny")
                                      : QStringLiteral("PocketSphinx, en-us model with command grammar")});
                    },
                    Qt::QueuedConnection);
            },
            {},
            store,
            granted};
}

// The home view in a window as the application makes it: sized by its layout, which
// lets it be as tall as its content (a bare top-level widget stops at 2/3 of the screen).
struct HomeWindow {
    QWidget window;
    HomeView* view = nullptr;
    explicit HomeWindow(HomeModel* model)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        view = new HomeView(model, {}, &window);
        layout->addWidget(view);
    }
};

// Mean lightness of an image (0 black .. 255 white).
int lightness(const QImage& image)
{
    qint64 sum = 0;
    const QImage small = image.scaled(64, 64);
    for (int y = 0; y < small.height(); ++y)
        for (int x = 0; x < small.width(); ++x)
            sum += QColor(small.pixel(x, y)).lightness();
    return int(sum / (small.width() * small.height()));
}

} // namespace

class TestWindowScreenshots : public QObject {
    Q_OBJECT
    QTemporaryDir m_tmp;
    QMap<QString, int> m_lightness;

    QString dir() const { return g_outputDir.isEmpty() ? m_tmp.path() : g_outputDir; }

    void shoot(QWidget& w, const QString& name, Appearance appearance)
    {
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(150);
        const QImage image = w.grab().toImage();
        QVERIFY(!image.isNull());
        const QString file = QStringLiteral("%1/%2-%3.png")
                                 .arg(dir(), name, appearance == Appearance::Dark ? "dark" : "light");
        QVERIFY(image.save(file));
        m_lightness[name + (appearance == Appearance::Dark ? "-dark" : "-light")] = lightness(image);
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display");
        QDir().mkpath(dir());
    }

    void cleanup() { Theme::monitor()->setOverride(std::nullopt); }

    void windows_data()
    {
        QTest::addColumn<int>("appearance");
        QTest::newRow("light") << int(Appearance::Light);
        QTest::newRow("dark") << int(Appearance::Dark);
    }
    void windows()
    {
        QFETCH(int, appearance);
        const auto look = Appearance(appearance);
        Theme::monitor()->setOverride(look);

        FixtureServer server;
        server.setHandler([](const FixtureServer::Request& r) {
            if (r.path == "/v1/me")
                return Response::fixed(200, kMe);
            if (r.path == "/auth/config")
                return Response::fixed(200, kServerConfig);
            if (r.path == "/v1/pairing")
                return Response::fixed(200, kPairing);
            if (r.path == "/auth/code")
                return Response::fixed(200, "{\"purpose\":\"login\"}");
            if (r.path == "/v1/ask")
                return Response::eventStream(
                    {"event: route\ndata: {\"route\":\"rewrite\",\"source\":\"s\"}\n",
                     "event: delta\ndata: {\"t\":\"Could you please send me the file "
                     "when you have a moment? Thank you!\"}\n",
                     "event: done\ndata: {\"ms\":1234,\"route\":\"rewrite\"}\n"});
            return Response::fixed(404, "");
        });

        // Home, signed out, nothing granted, hot key taken.
        ShellTestEnv::removeConfig();
        Preferences::setSpeechSettings(SpeechSettings{});
        {
            HomeModel model(desktop(false));
            model.setHotKeyOK(false);
            HomeWindow home(&model);
            shoot(home.window, "home-signed-out", look);
        }
        // Home, signed in, everything in order, a test answer shown.
        ShellTestEnv::writeConfig({server.origin(), "tok", QStringLiteral("ana@example.com")});
        {
            HomeModel model(desktop(true));
            HomeWindow home(&model);
            home.window.show();
            QTRY_VERIFY(model.serverOK());
            model.setTestInput("make this polite: send me the file now");
            model.runTest();
            QTRY_VERIFY(!model.testing());
            shoot(home.window, "home-signed-in", look);
        }
        // Home on GNOME under Wayland: no shortcut yet (tap only), typing into other windows
        // not allowed.
        {
            HomeModel model(desktop(true));
            model.setHotKeyHelp(hotKeyHelp(HotKeyRoute::GnomeShortcut, true, HotKeyCombination{}));
            model.setReach(waylandReach(WaylandTyping::Refused));
            HomeWindow home(&model);
            home.window.show();
            QTRY_VERIFY(model.serverOK());
            shoot(home.window, "home-gnome-wayland", look);
        }
        // Home on GNOME 48: its shortcuts portal bound the keys it moved off the window menu;
        // no "Change…", since only GNOME's settings change them.
        {
            HomeModel model(desktop(true));
            DesktopHotKeys gnome;
            gnome.portalTrigger = QStringLiteral("Press <Control><Alt>space");
            gnome.gnome = true;
            model.setHotKeyHelp(hotKeyHelp(HotKeyRoute::Portal, true, HotKeyCombination{}, gnome));
            model.setReach(waylandReach(WaylandTyping::AskedAtFirstPaste));
            HomeWindow home(&model);
            home.window.show();
            QTRY_VERIFY(model.serverOK());
            shoot(home.window, "home-gnome-shortcuts-portal", look);
        }
        // Home while a speech model downloads, PocketSphinx answering until it is there.
        {
            SpeechSettings base;
            base.model = "openai/whisper-base";
            Preferences::setSpeechSettings(base);
            HomeModel::Desktop d = desktop(true);
            auto* store = static_cast<FakeSpeechModelStore*>(d.speechModels.get());
            HomeModel model(d);
            HomeWindow home(&model);
            home.window.show();
            QTRY_VERIFY(model.serverOK());
            model.downloadSpeechModel();
            store->progressTo(120000000, 294776748);
            shoot(home.window, "home-speech-download", look);
            store->fail("No connection to huggingface.co (Host huggingface.co not found). Check the network "
                        "and try again.");
            shoot(home.window, "home-speech-offline", look);
        }

        // Sign-in: password with the server's options; e-mail code with an error; pairing.
        {
            SignInView view(nullptr);
            view.setServer(server.origin());
            view.show();
            QTRY_VERIFY(view.state().serverConfig.has_value());
            view.setEmail("ana@example.com");
            view.setPassword("secret");
            shoot(view, "sign-in-password", look);
        }
        {
            SignInView view(nullptr);
            view.setServer(server.origin());
            view.show();
            QTRY_VERIFY(view.state().serverConfig.has_value());
            view.setMode(SignInView::Mode::Code);
            view.setEmail("ana@example.com");
            view.sendCode();
            QTRY_VERIFY(view.state().codeSent);
            view.setCode("123456");
            view.codeSignIn(false);
            QTRY_VERIFY(view.state().message.has_value());
            shoot(view, "sign-in-code-error", look);
        }
        {
            SignInView view(nullptr);
            view.setServer(server.origin());
            view.show();
            QTRY_VERIFY(view.state().serverConfig.has_value());
            view.setMode(SignInView::Mode::Pairing);
            view.setCode("K7QF9XM2");
            qobject_cast<QAbstractButton*>(view.findChild<QWidget*>("serverDisclosure"))->click();
            shoot(view, "sign-in-pairing", look);
        }
        {
            // Waiting for the browser (a browser that never answers).
            QDesktopServices::setUrlHandler("http", this, "ignoreUrl");
            SignInView view(nullptr);
            view.setServer(server.origin());
            view.show();
            QTRY_VERIFY(view.state().serverConfig.has_value());
            view.google();
            shoot(view, "sign-in-google-wait", look);
            view.cancelGoogle();
            QDesktopServices::unsetUrlHandler("http");
            // The invite box after a Google account without an account here.
            QDesktopServices::setUrlHandler("http", this, "inviteUrl");
            view.google();
            QTRY_VERIFY(view.state().inviteTicket.has_value());
            QDesktopServices::unsetUrlHandler("http");
            shoot(view, "sign-in-invite", look);
        }

        // Pairing: a code; the legacy code; an error.
        {
            PairView view(AgentConfig{server.origin(), "tok", std::nullopt});
            view.show();
            QTRY_COMPARE(view.content(), PairView::Content::Pairing);
            shoot(view, "pair-code", look);
        }
        {
            FixtureServer legacy;
            legacy.setResponse(Response::fixed(404, ""));
            PairView view(AgentConfig{legacy.origin(), "shared-token", std::nullopt});
            view.show();
            QTRY_COMPARE(view.content(), PairView::Content::Legacy);
            shoot(view, "pair-legacy", look);
        }
        {
            FixtureServer failing;
            failing.setResponse(Response::fixed(500, "{\"error\":\"Pairing is paused for this account\"}"));
            PairView view(AgentConfig{failing.origin(), "tok", std::nullopt});
            view.show();
            QTRY_COMPARE(view.content(), PairView::Content::Failed);
            shoot(view, "pair-error", look);
        }
    }

    // Switching the appearance while a window is open repaints it with the other colours.
    void followsAppearanceLive()
    {
        Theme::monitor()->setOverride(Appearance::Light);
        PairView view(std::nullopt);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(lightness(view.grab().toImage()) > 170);
        Theme::monitor()->setOverride(Appearance::Dark);
        QTest::qWait(50);
        QVERIFY(lightness(view.grab().toImage()) < 90);
    }

    // The dark images are dark and the light ones light: the theme reached every window.
    void appearancesDiffer()
    {
        for (auto it = m_lightness.cbegin(); it != m_lightness.cend(); ++it) {
            if (it.key().endsWith("-dark"))
                QVERIFY2(it.value() < 90, qPrintable(it.key()));
            else
                QVERIFY2(it.value() > 170, qPrintable(it.key()));
        }
    }

public slots:
    void ignoreUrl(const QUrl&) {}
    void inviteUrl(const QUrl&)
    {
        QMetaObject::invokeMethod(
            this, [] { WebAuthSession::deliver(QUrl("vornik://auth?need=invite&ticket=tk-1")); },
            Qt::QueuedConnection);
    }
};

int main(int argc, char** argv)
{
    ShellTestEnv::setUp();
    // An output directory may come first; the rest goes to Qt Test.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (args.size() > 1 && !args[1].startsWith('-')) {
        g_outputDir = QDir(args[1]).absolutePath();
        for (int i = 1; i + 1 < argc; ++i)
            argv[i] = argv[i + 1];
        --argc;
    }
    QApplication app(argc, argv);
    app.setApplicationName("tolvane-screenshots");
    TestWindowScreenshots test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_screenshots.moc"
