// SPDX-License-Identifier: MIT
#include "windows/sign_in_view.h"

#include "shell/instance_channel.h"
#include "tests/support/fixture_server.h"
#include "tests/support/shell_test_env.h"
#include "windows/web_auth_session.h"

#include <QDesktopServices>
#include <QDir>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUrlQuery>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using Response = FixtureServer::Response;
using Mode = SignInView::Mode;

namespace {

const QByteArray kSession =
    "{\"token\":\"dev-token-1\",\"user\":{\"email\":\"ana@example.com\",\"plan\":\"pro\",\"role\":\"user\"}}";

QJsonObject json(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

// Stand-in for the user's browser: receives the Google start URL and, like the real
// service, sends the browser to a vornik:// callback, which a second process hands to the
// running instance over the local socket.
class FakeBrowser : public QObject {
    Q_OBJECT
public:
    explicit FakeBrowser(QString channelName) : m_channel(std::move(channelName))
    {
        QDesktopServices::setUrlHandler("http", this, "open");
        QDesktopServices::setUrlHandler("https", this, "open");
    }
    ~FakeBrowser() override
    {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
    }

    QString callback; // the URL to answer with; empty: the user never finishes
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url)
    {
        opened << url;
        if (callback.isEmpty())
            return;
        const QString name = m_channel;
        const QString answer = callback;
        std::thread([name, answer] { InstanceChannel::send(name, {answer}); }).detach();
    }

private:
    QString m_channel;
};

} // namespace

class TestSignInView : public QObject {
    Q_OBJECT
    InstanceChannel* m_channel = nullptr;

private slots:
    void initTestCase()
    {
        // The running instance's side: every vornik URL goes to the waiting sign-in.
        m_channel = new InstanceChannel(ShellTestEnv::dir().filePath("instance.sock"), this);
        QVERIFY(m_channel->listen());
        connect(m_channel, &InstanceChannel::received, this, [](const QStringList& args) {
            for (const QString& a : args)
                if (a.startsWith("vornik:"))
                    WebAuthSession::deliver(QUrl(a));
        });
    }

    void init() { ShellTestEnv::removeConfig(); }

    void initialServer()
    {
        {
            SignInView view(nullptr);
            QCOMPARE(view.state().server, AuthClient::defaultServerURL());
            QCOMPARE(view.findChild<QLineEdit*>("server")->placeholderText(), AuthClient::defaultServerURL());
        }
        ShellTestEnv::writeConfig({"https://tolvane.example.org", "t", std::nullopt});
        SignInView view(nullptr);
        QCOMPARE(view.state().server, QStringLiteral("https://tolvane.example.org"));
        QCOMPARE(view.findChild<QLineEdit*>("server")->text(), QStringLiteral("https://tolvane.example.org"));
    }

    // Enabled rules and fields of each mode.
    void display_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("codeSent");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("enabled");
        const int pw = int(Mode::Password), cd = int(Mode::Code), pr = int(Mode::Pairing);
        QTest::newRow("password empty") << pw << ""
                                        << ""
                                        << "" << false << "Sign in" << false;
        QTest::newRow("password no email") << pw << ""
                                           << "x"
                                           << "" << false << "Sign in" << false;
        QTest::newRow("password no password") << pw << "a@b"
                                              << ""
                                              << "" << false << "Sign in" << false;
        QTest::newRow("password both") << pw << "a@b"
                                       << "x"
                                       << "" << false << "Sign in" << true;
        QTest::newRow("code not sent, no email") << cd << ""
                                                 << ""
                                                 << "" << false << "Email me a code" << false;
        QTest::newRow("code not sent") << cd << "a@b"
                                       << ""
                                       << "" << false << "Email me a code" << true;
        QTest::newRow("code 5") << cd << "a@b"
                                << ""
                                << "12345" << true << "Sign in" << false;
        QTest::newRow("code 6") << cd << "a@b"
                                << ""
                                << "123456" << true << "Sign in" << true;
        QTest::newRow("code 9") << cd << "a@b"
                                << ""
                                << "123456789" << true << "Sign in" << true;
        QTest::newRow("pairing 7") << pr << ""
                                   << ""
                                   << "ABCD234" << false << "Pair this computer" << false;
        QTest::newRow("pairing 8") << pr << ""
                                   << ""
                                   << "ABCD2345" << false << "Pair this computer" << true;
        QTest::newRow("pairing 7 in spaces") << pr << ""
                                             << ""
                                             << "  ABCD234 \t" << false << "Pair this computer" << false;
        QTest::newRow("pairing 8 in spaces") << pr << ""
                                             << ""
                                             << " \tABCD2345  " << false << "Pair this computer" << true;
        QTest::newRow("pairing inner space counts") << pr << ""
                                                    << ""
                                                    << "ABCD 234" << false << "Pair this computer" << true;
    }
    void display()
    {
        QFETCH(int, mode);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, code);
        QFETCH(bool, codeSent);
        QFETCH(QString, title);
        QFETCH(bool, enabled);
        SignInView::State s;
        s.mode = Mode(mode);
        s.email = email;
        s.password = password;
        s.code = code;
        s.codeSent = codeSent;
        const auto d = SignInView::display(s);
        QCOMPARE(d.actionTitle, title);
        QCOMPARE(d.actionEnabled, enabled);
        QCOMPARE(d.emailShown, s.mode != Mode::Pairing);
        QCOMPARE(d.passwordShown, s.mode == Mode::Password);
        QCOMPARE(d.codeShown, s.mode == Mode::Pairing || codeSent);
        QCOMPARE(d.pairingHelpShown, s.mode == Mode::Pairing);
    }

    void serverConfiguration_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("google");
        QTest::addColumn<QStringList>("segments");
        const QStringList all{"Password", "Email code", "Pairing code"};
        const QStringList two{"Password", "Pairing code"};
        QTest::newRow("google and email")
            << 200 << QByteArray("{\"google\":true,\"email\":true,\"invite_only\":false}") << true << all;
        QTest::newRow("neither") << 200
                                 << QByteArray("{\"google\":false,\"email\":false,\"invite_only\":true}")
                                 << false << two;
        QTest::newRow("undecodable") << 200 << QByteArray("{\"google\":true,\"email\":true}") << false << two;
        QTest::newRow("server error") << 500 << QByteArray("{}") << false << two;
    }
    void serverConfiguration()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, google);
        QFETCH(QStringList, segments);
        FixtureServer server;
        server.setResponse(Response::fixed(status, body));
        ShellTestEnv::writeConfig({server.origin(), "t", std::nullopt});
        SignInView view(nullptr);
        view.show();
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(server.requests().first().path, QByteArray("/auth/config"));
        QTest::qWait(100);
        QTRY_COMPARE(view.findChild<SegmentedControl*>("mode")->segments(), segments);
        QCOMPARE(view.findChild<QPushButton*>("google")->isVisible(), google);
        // No message for this request, whatever its outcome.
        QVERIFY(!view.state().message);
        QVERIFY(!view.findChild<QLabel*>("message")->isVisible());
    }

    void unreachableServerHidesOptions()
    {
        SignInView view(nullptr);
        view.setServer("http://127.0.0.1:1");
        view.show();
        QTest::qWait(300);
        QVERIFY(!view.state().serverConfig);
        QCOMPARE(view.findChild<SegmentedControl*>("mode")->segments(),
                 (QStringList{"Password", "Pairing code"}));
        QVERIFY(!view.state().message);
    }

    void onlyLatestServerCounts()
    {
        FixtureServer slow;
        Response late = Response::fixed(200, "{\"google\":true,\"email\":true,\"invite_only\":false}");
        late.writes.first().delay = 500ms;
        slow.setResponse(late);
        FixtureServer fast;
        fast.setResponse(Response::fixed(200, "{\"google\":false,\"email\":true,\"invite_only\":false}"));
        SignInView view(nullptr);
        view.setServer(slow.origin());
        view.show();
        QVERIFY(slow.waitForRequests(1));
        // Typing goes on: every change asks again, the old request is dropped.
        view.setServer(fast.origin() + "/");
        view.setServer(fast.origin());
        QTRY_VERIFY(view.state().serverConfig.has_value());
        QVERIFY(!view.state().serverConfig->google);
        QTest::qWait(700);
        QVERIFY(view.state().serverConfig.has_value());
        QVERIFY(!view.state().serverConfig->google);
        QVERIFY(fast.requests().size() >= 1);
    }

    void finishedCheckKeepsTheOptionsWhileTheNextRuns()
    {
        FixtureServer server;
        Response slow = Response::fixed(200, "{\"google\":true,\"email\":true,\"invite_only\":false}");
        slow.writes.first().delay = 400ms;
        server.setResponse(slow);
        SignInView view(nullptr);
        view.setServer(server.origin());
        view.show();
        QTRY_VERIFY_WITH_TIMEOUT(view.state().serverConfig.has_value(), 3000);
        auto* google = view.findChild<QPushButton*>("google");
        auto* mode = view.findChild<SegmentedControl*>("mode");
        const QStringList all{"Password", "Email code", "Pairing code"};
        QVERIFY(google->isVisible());
        // A keystroke after the check finished: the options stay while the next check runs.
        view.setServer(server.origin() + "/");
        QVERIFY(view.state().serverConfig.has_value());
        QVERIFY(google->isVisible());
        QCOMPARE(mode->segments(), all);
        // A keystroke while that check runs drops it, which counts as a failure.
        view.setServer(server.origin());
        QVERIFY(!view.state().serverConfig.has_value());
        QVERIFY(!google->isVisible());
        // The latest check's answer brings them back.
        QTRY_VERIFY_WITH_TIMEOUT(view.state().serverConfig.has_value(), 3000);
        QVERIFY(google->isVisible());
        QCOMPARE(mode->segments(), all);
    }

    void passwordSignIn()
    {
        FixtureServer server;
        server.setHandler([](const FixtureServer::Request& r) {
            if (r.path == "/auth/login")
                return Response::fixed(200, kSession);
            return Response::fixed(404, "");
        });
        QList<AgentConfig> signedIn;
        SignInView view([&](const AgentConfig& c) { signedIn << c; });
        view.setServer(server.origin() + "/\n");
        view.setEmail("ana@example.com");
        view.setPassword("s3cret pass");
        view.findChild<QPushButton*>("action")->click();
        QVERIFY(view.state().busy);
        QTRY_COMPARE(signedIn.size(), 1);
        QVERIFY(!view.state().busy);
        const AgentConfig expected{server.origin(), "dev-token-1", QStringLiteral("ana@example.com")};
        QCOMPARE(signedIn.first(), expected);
        QCOMPARE(AgentConfig::load(), std::optional(expected));

        const auto login = server.requests().last();
        QCOMPARE(login.path, QByteArray("/auth/login"));
        const QJsonObject body = json(login.body);
        QCOMPARE(body.value("email").toString(), QStringLiteral("ana@example.com"));
        QCOMPARE(body.value("password").toString(), QStringLiteral("s3cret pass"));
        QCOMPARE(body.value("client").toString(), QStringLiteral("app"));
        QCOMPARE(body.value("platform").toString(), QStringLiteral("mac"));
    }

    void failureKeepsTheForm()
    {
        FixtureServer server;
        server.setResponse(Response::fixed(401, "{\"error\":\"Wrong e-mail or password\"}"));
        int signedIn = 0;
        SignInView view([&](const AgentConfig&) { ++signedIn; });
        view.setServer(server.origin());
        view.show();
        view.setEmail("ana@example.com");
        // Return in the password field signs in although the button is disabled.
        auto* password = view.findChild<QLineEdit*>("password");
        QVERIFY(!view.findChild<QPushButton*>("action")->isEnabled());
        QTest::keyClick(password, Qt::Key_Return);
        QTRY_COMPARE(view.state().message, std::optional<QString>("Wrong e-mail or password"));
        QVERIFY(!view.state().busy);
        QCOMPARE(view.state().email, QStringLiteral("ana@example.com"));
        QCOMPARE(signedIn, 0);
        auto* message = view.findChild<QLabel*>("message");
        QVERIFY(message->isVisible());
        QCOMPARE(message->text(), QStringLiteral("Wrong e-mail or password"));
        QVERIFY(!AgentConfig::load());
    }

    void busyDisablesTheForm()
    {
        FixtureServer server;
        Response slow = Response::fixed(200, kSession);
        slow.writes.first().delay = 400ms;
        server.setHandler([slow](const FixtureServer::Request& r) {
            return r.path == "/auth/login" ? slow : Response::fixed(404, "");
        });
        int signedIn = 0;
        SignInView view([&](const AgentConfig&) { ++signedIn; });
        view.setServer(server.origin());
        view.show();
        view.setEmail("a@b.c");
        view.setPassword("p");
        view.login();
        QVERIFY(!view.findChild<QLineEdit*>("email")->isEnabled());
        QVERIFY(view.findChild<QWidget*>("busyOverlay")->isVisible());
        // A second action cannot start while one runs.
        view.login();
        view.pair();
        QTRY_COMPARE(signedIn, 1);
        QTest::qWait(100);
        QCOMPARE(signedIn, 1);
        int logins = 0;
        for (const auto& r : server.requests())
            logins += r.path == "/auth/login" || r.path == "/auth/pair";
        QCOMPARE(logins, 1);
        QVERIFY(view.findChild<QLineEdit*>("email")->isEnabled());
        QVERIFY(!view.findChild<QWidget*>("busyOverlay")->isVisible());
    }

    void emailCode_data()
    {
        QTest::addColumn<QByteArray>("sendAnswer");
        QTest::addColumn<QByteArray>("verifyPath");
        QTest::newRow("verify") << QByteArray("{\"purpose\":\"verify\"}") << QByteArray("/auth/verify");
        QTest::newRow("login") << QByteArray("{\"purpose\":\"login\"}") << QByteArray("/auth/code/verify");
        QTest::newRow("no purpose") << QByteArray("{}") << QByteArray("/auth/code/verify");
    }
    void emailCode()
    {
        QFETCH(QByteArray, sendAnswer);
        QFETCH(QByteArray, verifyPath);
        FixtureServer server;
        server.setHandler([sendAnswer](const FixtureServer::Request& r) {
            if (r.path == "/auth/config")
                return Response::fixed(200, "{\"google\":false,\"email\":true,\"invite_only\":false}");
            if (r.path == "/auth/code")
                return Response::fixed(200, sendAnswer);
            if (r.path == "/auth/verify" || r.path == "/auth/code/verify")
                return Response::fixed(200, kSession);
            return Response::fixed(404, "");
        });
        std::optional<AgentConfig> signedIn;
        SignInView view([&](const AgentConfig& c) { signedIn = c; });
        view.setServer(server.origin());
        view.show();
        QTRY_COMPARE(view.findChild<SegmentedControl*>("mode")->segments().size(), 3);
        view.setMode(Mode::Code);
        view.setEmail("ana@example.com");
        QCOMPARE(view.findChild<QPushButton*>("action")->text(), QStringLiteral("Email me a code"));
        view.findChild<QPushButton*>("action")->click();
        QTRY_VERIFY(view.state().codeSent);
        QCOMPARE(view.state().verifyCode, verifyPath == "/auth/verify");
        auto* code = view.findChild<QLineEdit*>("code");
        QVERIFY(code->isVisible());
        QCOMPARE(code->placeholderText(), QStringLiteral("6-digit code from the email"));
        QCOMPARE(view.findChild<QPushButton*>("action")->text(), QStringLiteral("Sign in"));
        QTest::keyClicks(code, "12345");
        QVERIFY(!view.findChild<QPushButton*>("action")->isEnabled());
        QTest::keyClicks(code, "6");
        QVERIFY(view.findChild<QPushButton*>("action")->isEnabled());
        view.findChild<QPushButton*>("action")->click();
        QTRY_VERIFY(signedIn.has_value());
        QCOMPARE(signedIn->token, QStringLiteral("dev-token-1"));
        const auto verify = server.requests().last();
        QCOMPARE(verify.path, verifyPath);
        QCOMPARE(json(verify.body).value("code").toString(), QStringLiteral("123456"));
        QCOMPARE(json(verify.body).value("email").toString(), QStringLiteral("ana@example.com"));
    }

    void modeChangeResetsTheCodeCycle()
    {
        FixtureServer server;
        server.setHandler([](const FixtureServer::Request& r) {
            if (r.path == "/auth/code")
                return Response::fixed(200, "{\"purpose\":\"verify\"}");
            return Response::fixed(404, "{\"error\":\"nope\"}");
        });
        SignInView view(nullptr);
        view.setServer(server.origin());
        view.setMode(Mode::Code);
        view.setEmail("ana@example.com");
        view.setPassword("kept");
        view.sendCode();
        QTRY_VERIFY(view.state().codeSent);
        view.setCode("123");
        view.codeSignIn(view.state().verifyCode);
        QTRY_VERIFY(view.state().message.has_value());
        view.setMode(Mode::Password);
        QVERIFY(!view.state().message);
        QVERIFY(view.state().code.isEmpty());
        QVERIFY(!view.state().codeSent);
        QVERIFY(!view.state().verifyCode);
        QCOMPARE(view.state().email, QStringLiteral("ana@example.com"));
        QCOMPARE(view.state().password, QStringLiteral("kept"));
        view.setMode(Mode::Code);
        QCOMPARE(SignInView::display(view.state()).actionTitle, QStringLiteral("Email me a code"));
    }

    void pairingCodeIsSentAsTyped()
    {
        FixtureServer server;
        server.setHandler([](const FixtureServer::Request& r) {
            return r.path == "/auth/pair" ? Response::fixed(200, kSession) : Response::fixed(404, "");
        });
        std::optional<AgentConfig> signedIn;
        SignInView view([&](const AgentConfig& c) { signedIn = c; });
        view.setServer(server.origin());
        view.show();
        view.setMode(Mode::Pairing);
        QVERIFY(view.findChild<QLabel*>("pairingHelp")->isVisible());
        QCOMPARE(view.findChild<QLineEdit*>("code")->placeholderText(), QStringLiteral("ABCD2345"));
        view.setCode("  ABCD2345 ");
        QVERIFY(view.findChild<QPushButton*>("action")->isEnabled());
        QCOMPARE(view.findChild<QPushButton*>("action")->text(), QStringLiteral("Pair this computer"));
        view.findChild<QPushButton*>("action")->click();
        QTRY_VERIFY(signedIn.has_value());
        const auto pair = server.requests().last();
        QCOMPARE(pair.path, QByteArray("/auth/pair"));
        QCOMPARE(json(pair.body).value("code").toString(), QStringLiteral("  ABCD2345 "));
        QCOMPARE(signedIn->email, std::optional<QString>("ana@example.com"));
    }

    void badServerURL()
    {
        SignInView view(nullptr);
        view.setServer("not a url");
        view.setEmail("a@b.c");
        view.setPassword("p");
        view.login();
        QTRY_VERIFY(view.state().message.has_value());
        QVERIFY(!view.state().message->isEmpty());
        QVERIFY(!view.state().busy);
    }

    void failedSaveIsShown()
    {
        FixtureServer server;
        server.setResponse(Response::fixed(200, kSession));
        // A directory where the file should be: the rename onto it fails.
        QVERIFY(QDir().mkpath(ShellTestEnv::configPath()));
        int signedIn = 0;
        SignInView view([&](const AgentConfig&) { ++signedIn; });
        view.setServer(server.origin());
        view.setMode(Mode::Pairing);
        view.setCode("ABCD2345");
        view.pair();
        QTRY_VERIFY(view.state().message.has_value());
        QVERIFY(!view.state().busy);
        QCOMPARE(signedIn, 0);
        QVERIFY(QDir().rmdir(ShellTestEnv::configPath()));
    }

    void google_data()
    {
        QTest::addColumn<QString>("callback");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("invite");
        QTest::addColumn<QString>("message");
        QTest::newRow("ok with code")
            << "vornik://auth?status=ok&code=GOOG1234" << true << false << QString();
        QTest::newRow("needs invite")
            << "vornik://auth?need=invite&ticket=tk-77" << false << true << QString();
        QTest::newRow("error") << "vornik://auth?status=error&error=Account%20disabled" << false << false
                               << "Account disabled";
        QTest::newRow("no query") << "vornik://auth" << false << false << "Google sign-in failed";
    }
    void google()
    {
        QFETCH(QString, callback);
        QFETCH(bool, signedIn);
        QFETCH(bool, invite);
        QFETCH(QString, message);
        FixtureServer server;
        server.setHandler([](const FixtureServer::Request& r) {
            if (r.path == "/auth/config")
                return Response::fixed(200, "{\"google\":true,\"email\":false,\"invite_only\":true}");
            if (r.path == "/auth/pair" || r.path == "/auth/social/complete")
                return Response::fixed(200, kSession);
            return Response::fixed(404, "");
        });
        FakeBrowser browser(m_channel->name());
        browser.callback = callback;
        std::optional<AgentConfig> saved;
        SignInView view([&](const AgentConfig& c) { saved = c; });
        view.setServer(server.origin());
        view.show();
        QTRY_VERIFY(view.findChild<QPushButton*>("google")->isVisible());
        view.findChild<QPushButton*>("google")->click();
        QCOMPARE(browser.opened.size(), 1);
        QCOMPARE(browser.opened.first().path(), QStringLiteral("/auth/google/start"));
        QCOMPARE(browser.opened.first().query(), QStringLiteral("client=app"));

        QTRY_VERIFY(!view.state().busy);
        QCOMPARE(saved.has_value(), signedIn);
        QCOMPARE(view.state().inviteTicket.has_value(), invite);
        QCOMPARE(view.state().message.value_or(QString()), message);
        if (signedIn) {
            const auto pair = server.requests().last();
            QCOMPARE(pair.path, QByteArray("/auth/pair"));
            QCOMPARE(json(pair.body).value("code").toString(), QStringLiteral("GOOG1234"));
        }
        if (!invite)
            return;
        QCOMPARE(*view.state().inviteTicket, QStringLiteral("tk-77"));
        QVERIFY(view.findChild<QGroupBox*>("inviteBox")->isVisible());
        auto* create = view.findChild<QPushButton*>("createAccount");
        QVERIFY(!create->isEnabled());
        QTest::keyClicks(view.findChild<QLineEdit*>("invite"), "VOR-AAAA-BBBB");
        QVERIFY(create->isEnabled());
        create->click();
        QTRY_VERIFY(saved.has_value());
        const auto complete = server.requests().last();
        QCOMPARE(complete.path, QByteArray("/auth/social/complete"));
        const QJsonObject body = json(complete.body);
        QCOMPARE(body.value("ticket").toString(), QStringLiteral("tk-77"));
        QCOMPARE(body.value("invite").toString(), QStringLiteral("VOR-AAAA-BBBB"));
        QCOMPARE(body.value("client").toString(), QStringLiteral("app"));
        QCOMPARE(body.value("platform").toString(), QStringLiteral("mac"));
        QVERIFY(!body.value("name").toString().isEmpty());
    }

    void googleCancelled()
    {
        FixtureServer server;
        server.setResponse(Response::fixed(200, "{\"google\":true,\"email\":false,\"invite_only\":false}"));
        FakeBrowser browser(m_channel->name()); // the user never comes back
        int signedIn = 0;
        {
            SignInView view([&](const AgentConfig&) { ++signedIn; });
            view.setServer(server.origin());
            view.show();
            view.google();
            QVERIFY(view.state().busy);
            QVERIFY(view.waitingForBrowser());
            auto* cancel = view.findChild<QPushButton*>("cancelGoogle");
            QVERIFY(cancel->isVisible());
            cancel->click();
            QVERIFY(!view.state().busy);
            QVERIFY(!view.state().message);
            // A callback arriving after the wait ended is ignored.
            QVERIFY(!WebAuthSession::deliver(QUrl("vornik://auth?status=ok&code=LATE1234")));

            // Waiting again, then the window closes.
            view.google();
            QVERIFY(view.waitingForBrowser());
        }
        QVERIFY(!WebAuthSession::deliver(QUrl("vornik://auth?status=ok&code=LATE1234")));
        QCOMPARE(signedIn, 0);
        QCOMPARE(browser.opened.size(), 2);
    }

    // What a second `tolvane vornik://...` process hands over reaches the waiting window.
    void callbackFromArguments()
    {
        FixtureServer server;
        server.setHandler([](const FixtureServer::Request& r) {
            return r.path == "/auth/pair" ? Response::fixed(200, kSession) : Response::fixed(404, "");
        });
        FakeBrowser browser(m_channel->name());
        std::optional<AgentConfig> saved;
        SignInView view([&](const AgentConfig& c) { saved = c; });
        view.setServer(server.origin());
        view.google();
        QVERIFY(view.waitingForBrowser());
        QVERIFY(!WebAuthSession::deliverArguments({"--verbose", "https://elsewhere.example/"}));
        QVERIFY(view.waitingForBrowser());
        QVERIFY(WebAuthSession::deliverArguments({"VORNIK://auth?status=ok&code=ARGS1234"}));
        QTRY_VERIFY(saved.has_value());
        QCOMPARE(json(server.requests().last().body).value("code").toString(), QStringLiteral("ARGS1234"));
    }

    void desktopEntryDeclaresTheScheme()
    {
        QFile file(QStringLiteral(TOLVANE_SOURCE_DIR "/shell/org.tolvane.Tolvane.desktop"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        QCOMPARE(lines.first(), QStringLiteral("[Desktop Entry]"));
        QVERIFY(lines.contains("MimeType=x-scheme-handler/vornik;"));
        // %u passes the callback URL as one argument.
        QVERIFY(lines.contains("Exec=tolvane %u"));
    }
};

SHELL_TEST_MAIN(TestSignInView)
#include "test_sign_in_view.moc"
