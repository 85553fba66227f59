// SPDX-License-Identifier: MIT
// The sign-in window's e-mailed-code path against the real server: the code is read from
// the server's outbox as a person would read the mail.
#include "tests/server/server_process.h"
#include "tests/support/shell_test_env.h"
#include "windows/sign_in_view.h"

#include <httplib.h>

#include <QTest>

using Mode = SignInView::Mode;

class ServerSignInWindowTest : public QObject {
    Q_OBJECT

private slots:
    void codeSignIn_data();
    void codeSignIn();
    void refusedAddressShowsTheServersReason();
};

void ServerSignInWindowTest::codeSignIn_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("verify");
    QTest::newRow("known address, purpose login") << "ada@example.com" << false;
    QTest::newRow("new address, purpose verify") << "newcomer@example.com" << true;
}

void ServerSignInWindowTest::codeSignIn()
{
    QFETCH(QString, email);
    QFETCH(bool, verify);
    ShellTestEnv::removeConfig();
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start({"--outbox", server.outbox(), "--open-signup"}));

    std::optional<AgentConfig> signedIn;
    SignInView view([&](const AgentConfig& c) { signedIn = c; });
    view.setServer(server.url());
    view.show();
    QTRY_VERIFY(view.state().serverConfig.has_value());
    QVERIFY(view.state().serverConfig->email);
    view.setMode(Mode::Code);
    view.setEmail(email);
    view.sendCode();
    QTRY_VERIFY(view.state().codeSent);
    QCOMPARE(view.state().verifyCode, verify);

    const QString code = server.latestCode(email);
    QVERIFY(!code.isEmpty());
    view.setCode(code);
    view.codeSignIn(view.state().verifyCode);
    QTRY_VERIFY2(signedIn.has_value(), qPrintable(view.state().message.value_or("")));
    QCOMPARE(signedIn->email.value_or(QString()), email);
    QCOMPARE(signedIn->serverURL, server.url());

    auto c = server.client();
    const HttpReply me = httpRequest(*c, "GET", "/v1/me", {}, signedIn->token.toStdString());
    QCOMPARE(me.json()->value("user").toObject().value("email").toString(), email);
}

void ServerSignInWindowTest::refusedAddressShowsTheServersReason()
{
    ServerProcess server;
    QVERIFY(server.start({"--outbox", server.outbox()}));
    SignInView view(nullptr);
    view.setServer(server.url());
    view.show();
    QTRY_VERIFY(view.state().serverConfig.has_value());
    view.setMode(Mode::Code);
    view.setEmail("stranger@example.com");
    view.sendCode();
    QTRY_VERIFY(view.state().message.has_value());
    QVERIFY2(view.state().message->contains("no account for this e-mail address"),
             qPrintable(*view.state().message));
    QVERIFY(!view.state().codeSent);
}

SHELL_TEST_MAIN(ServerSignInWindowTest)
#include "tst_server_signin_window.moc"
