// SPDX-License-Identifier: MIT
// The home, sign-in and pairing windows against a real tolvane-server.
#include "windows/home_model.h"
#include "windows/pair_view.h"
#include "windows/qr_code.h"
#include "windows/sign_in_view.h"

#include "qr_decode.h"
#include "tests/server/server_process.h"
#include "tests/support/shell_test_env.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

class TestWindowsServer : public QObject {
    Q_OBJECT
    ServerProcess m_server;

    std::optional<AgentConfig> signInByPassword()
    {
        std::optional<AgentConfig> saved;
        SignInView view([&](const AgentConfig& c) { saved = c; });
        view.setServer(m_server.url() + "/");
        view.setEmail("ana@example.com");
        view.setPassword("correct horse");
        view.login();
        if (!QTest::qWaitFor([&] { return saved.has_value() || view.state().message.has_value(); }, 10000))
            return std::nullopt;
        if (view.state().message)
            qWarning() << "sign-in failed:" << *view.state().message;
        return saved;
    }

private slots:
    void initTestCase()
    {
        if (!QFileInfo::exists(ServerProcess::binary()))
            QSKIP("tolvane-server is not built");
        QVERIFY2(m_server.start({"--outbox", m_server.outbox()}), m_server.log().constData());
        const auto added = m_server.addUser("ana@example.com", "correct horse", {"--plan", "pro"});
        QVERIFY2(added.exitCode == 0, added.err.constData());
    }

    void init() { ShellTestEnv::removeConfig(); }

    void serverOptions()
    {
        SignInView view(nullptr);
        view.setServer(m_server.url());
        view.show();
        QTRY_VERIFY(view.state().serverConfig.has_value());
        // This server mails codes but has no Google sign-in.
        const auto d = SignInView::display(view.state());
        QVERIFY(!d.googleShown);
        QCOMPARE(d.segments.size(), 3);
    }

    void passwordThenHome()
    {
        const auto saved = signInByPassword();
        QVERIFY(saved.has_value());
        QCOMPARE(saved->serverURL, m_server.url());
        QCOMPARE(saved->email, std::optional<QString>("ana@example.com"));
        QCOMPARE(AgentConfig::load(), saved);

        HomeModel home;
        home.refresh();
        QTRY_VERIFY(home.serverOK());
        QCOMPARE(home.server(), QString::fromUtf8("ana@example.com · Pro"));
        QCOMPARE(home.account()->plan, QStringLiteral("pro"));

        home.setTestInput("hello there");
        home.runTest();
        QTRY_VERIFY_WITH_TIMEOUT(!home.testing(), 15000);
        QVERIFY2(!home.testOutput().startsWith(QString::fromUtf8("⚠️")), qPrintable(home.testOutput()));
        // The completion line: em dash, route, " · ", one decimal, "s".
        QVERIFY2(QRegularExpression(QString::fromUtf8("\n\n— .+ · \\d+\\.\\ds$"))
                     .match(home.testOutput())
                     .hasMatch(),
                 qPrintable(home.testOutput()));

        // Signed out on the server: the old token is refused.
        AuthClient::signOut(*saved);
        ShellTestEnv::writeConfig(*saved);
        home.refresh();
        QTRY_VERIFY(!home.serverOK());
        QCOMPARE(home.server(), QStringLiteral("Signed out on the server. Sign in again."));
    }

    void emailCode()
    {
        std::optional<AgentConfig> saved;
        SignInView view([&](const AgentConfig& c) { saved = c; });
        view.setServer(m_server.url());
        view.show();
        QTRY_VERIFY(view.state().serverConfig.has_value());
        view.setMode(SignInView::Mode::Code);
        view.setEmail("ana@example.com");
        view.sendCode();
        QTRY_VERIFY_WITH_TIMEOUT(view.state().codeSent || view.state().message, 10000);
        QVERIFY2(view.state().codeSent, qPrintable(view.state().message.value_or("")));
        QString code;
        QTRY_VERIFY(!(code = m_server.latestCode("ana@example.com")).isEmpty());
        view.setCode(code);
        view.codeSignIn(view.state().verifyCode);
        QTRY_VERIFY_WITH_TIMEOUT(saved.has_value() || view.state().message, 10000);
        QVERIFY2(saved.has_value(), qPrintable(view.state().message.value_or("")));
        QCOMPARE(saved->email, std::optional<QString>("ana@example.com"));
    }

    void pairingCodeRoundTrip()
    {
        const auto first = signInByPassword();
        QVERIFY(first.has_value());
        PairView pairView(first);
        pairView.show();
        QTRY_COMPARE_WITH_TIMEOUT(pairView.content(), PairView::Content::Pairing, 10000);
        const AuthClient::Pairing pairing = *pairView.state().pairing;
        QVERIFY(pairView.expiryLine().startsWith("Expires in "));
        if (!QStandardPaths::findExecutable("zbarimg").isEmpty()) {
            const auto decoded = decodeQr(QrCode::image(pairing.deepLink));
            QVERIFY(decoded.has_value());
            QCOMPARE(*decoded, pairing.deepLink.toUtf8());
        }

        // The code made here signs in a second device by the pairing method.
        ShellTestEnv::removeConfig();
        std::optional<AgentConfig> second;
        SignInView view([&](const AgentConfig& c) { second = c; });
        view.setServer(m_server.url());
        view.setMode(SignInView::Mode::Pairing);
        view.setCode(pairing.code);
        view.pair();
        QTRY_VERIFY_WITH_TIMEOUT(second.has_value() || view.state().message, 10000);
        QVERIFY2(second.has_value(), qPrintable(view.state().message.value_or("")));
        QVERIFY(second->token != first->token);
    }

    void wrongPassword()
    {
        SignInView view(nullptr);
        view.setServer(m_server.url());
        view.setEmail("ana@example.com");
        view.setPassword("wrong");
        view.login();
        QTRY_VERIFY_WITH_TIMEOUT(view.state().message.has_value(), 10000);
        QVERIFY(!view.state().message->isEmpty());
        QVERIFY(!AgentConfig::load());
    }
};

SHELL_TEST_MAIN(TestWindowsServer)
#include "test_windows_server.moc"
