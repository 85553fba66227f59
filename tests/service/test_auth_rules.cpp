// SPDX-License-Identifier: MIT
// The account API's pure rules: URL building, the status check, record decoding, the
// Google callback and the computer name.
#include "service/auth_client.h"

#include <QTest>

using namespace AuthClient;

class AuthRulesTest : public QObject {
    Q_OBJECT

private slots:
    void urlJoinsPaths_data();
    void urlJoinsPaths();
    void urlRefusesBadServers_data();
    void urlRefusesBadServers();

    void checkMessages_data();
    void checkMessages();

    void serverConfigDecoding_data();
    void serverConfigDecoding();
    void sessionDecoding_data();
    void sessionDecoding();
    void pairingDecoding_data();
    void pairingDecoding();
    void meDecoding();
    void currentDevice_data();
    void currentDevice();
    void codePurpose_data();
    void codePurpose();

    void googleStartURL_data();
    void googleStartURL();
    void googleCallback_data();
    void googleCallback();

    void prettyHostname_data();
    void prettyHostname();
    void computerNameIsNeverEmpty();
    void socialBodyCarriesCommonFields();
};

void AuthRulesTest::urlJoinsPaths_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("bare origin") << "https://tolvane.example"
                                 << "auth/login"
                                 << "https://tolvane.example/auth/login";
    QTest::newRow("origin with slash") << "https://tolvane.example/"
                                       << "auth/login"
                                       << "https://tolvane.example/auth/login";
    QTest::newRow("origin with two slashes") << "https://tolvane.example//"
                                             << "auth/login"
                                             << "https://tolvane.example/auth/login";
    QTest::newRow("path with slashes") << "https://tolvane.example/base///"
                                       << "v1/me"
                                       << "https://tolvane.example/base/v1/me";
    QTest::newRow("origin with path") << "https://tolvane.example/base"
                                      << "auth/login"
                                      << "https://tolvane.example/base/auth/login";
    QTest::newRow("path with slash") << "https://tolvane.example/base/"
                                     << "v1/me"
                                     << "https://tolvane.example/base/v1/me";
    QTest::newRow("spaces around") << "  http://127.0.0.1:8787  "
                                   << "auth/config"
                                   << "http://127.0.0.1:8787/auth/config";
    QTest::newRow("trailing line break") << "https://tolvane.example\n"
                                         << "v1/pairing"
                                         << "https://tolvane.example/v1/pairing";
    QTest::newRow("tab and CRLF") << "\thttps://tolvane.example/\r\n"
                                  << "v1/devices/17"
                                  << "https://tolvane.example/v1/devices/17";
    QTest::newRow("port kept") << "http://localhost:9000"
                               << "auth/pair"
                               << "http://localhost:9000/auth/pair";
}

void AuthRulesTest::urlJoinsPaths()
{
    QFETCH(QString, server);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    const auto result = url(server, path);
    QVERIFY2(result.ok(), qPrintable(result.ok() ? QString() : result.error().description));
    QCOMPARE(result->toString(), expected);
}

void AuthRulesTest::urlRefusesBadServers_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("empty") << "";
    QTest::newRow("only spaces") << "   \n";
    QTest::newRow("single word") << "tolvane";
    QTest::newRow("host and path without scheme") << "tolvane.example/base";
    QTest::newRow("space inside") << "https://tol vane.example";
}

void AuthRulesTest::urlRefusesBadServers()
{
    QFETCH(QString, server);
    const auto result = url(server, QStringLiteral("auth/login"));
    QVERIFY(!result.ok());
    QCOMPARE(result.error().kind, Error::Kind::BadURL);
    QVERIFY(!result.error().description.isEmpty());
}

void AuthRulesTest::checkMessages_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message"); // empty: the check passes

    QTest::newRow("200") << 200 << QByteArray("{\"error\":\"ignored\"}") << "";
    QTest::newRow("204 empty") << 204 << QByteArray() << "";
    QTest::newRow("299") << 299 << QByteArray("<html>") << "";
    QTest::newRow("not HTTP") << 0 << QByteArray("junk") << "";
    QTest::newRow("401 error string")
        << 401 << QByteArray("{\"error\":\"Wrong e-mail or password\"}") << "Wrong e-mail or password";
    QTest::newRow("500 html") << 500 << QByteArray("<html><body>oops</body></html>")
                              << "Server returned HTTP 500";
    QTest::newRow("400 numeric error") << 400 << QByteArray("{\"error\":42}") << "Server returned HTTP 400";
    QTest::newRow("502 array") << 502 << QByteArray("[\"error\"]") << "Server returned HTTP 502";
    QTest::newRow("404 empty") << 404 << QByteArray() << "Server returned HTTP 404";
    QTest::newRow("403 no error key")
        << 403 << QByteArray("{\"message\":\"no\"}") << "Server returned HTTP 403";
    QTest::newRow("300 is outside") << 300 << QByteArray("{\"error\":\"moved\"}") << "moved";
    QTest::newRow("empty error string kept") << 422 << QByteArray("{\"error\":\"\"}") << "";
}

void AuthRulesTest::checkMessages()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const auto failure = check(status, body);
    const bool passes = status == 0 || (status >= 200 && status <= 299);
    QCOMPARE(failure.has_value(), !passes);
    if (failure) {
        QCOMPARE(failure->message, message);
    }
}

void AuthRulesTest::serverConfigDecoding_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("google");
    QTest::addColumn<int>("appleWeb"); // -1 absent, 0 false, 1 true
    QTest::addColumn<bool>("email");
    QTest::addColumn<bool>("inviteOnly");

    QTest::newRow("all keys") << QByteArray(
                                     R"({"google":true,"apple_web":true,"email":false,"invite_only":true})")
                              << true << true << 1 << false << true;
    QTest::newRow("without apple_web") << QByteArray(R"({"google":false,"email":true,"invite_only":false})")
                                       << true << false << -1 << true << false;
    QTest::newRow("apple_web null")
        << QByteArray(R"({"google":true,"apple_web":null,"email":true,"invite_only":false})") << true << true
        << -1 << true << false;
    QTest::newRow("unknown keys ignored")
        << QByteArray(R"({"google":true,"email":true,"invite_only":false,"extra":[1,2],"Google":5})") << true
        << true << -1 << true << false;
    QTest::newRow("without invite_only")
        << QByteArray(R"({"google":true,"email":true})") << false << false << -1 << false << false;
    QTest::newRow("invite_only null") << QByteArray(R"({"google":true,"email":true,"invite_only":null})")
                                      << false << false << -1 << false << false;
    QTest::newRow("google as number") << QByteArray(R"({"google":1,"email":true,"invite_only":false})")
                                      << false << false << -1 << false << false;
    QTest::newRow("apple_web as string")
        << QByteArray(R"({"google":true,"apple_web":"yes","email":true,"invite_only":false})") << false
        << false << -1 << false << false;
    QTest::newRow("keys in other case") << QByteArray(R"({"Google":true,"email":true,"invite_only":false})")
                                        << false << false << -1 << false << false;
    QTest::newRow("array") << QByteArray("[]") << false << false << -1 << false << false;
    QTest::newRow("html") << QByteArray("<html>") << false << false << -1 << false << false;
}

void AuthRulesTest::serverConfigDecoding()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    const auto decoded = decodeServerConfig(body);
    QCOMPARE(decoded.ok(), ok);
    if (!ok) {
        QCOMPARE(decoded.error().kind, Error::Kind::Decoding);
        QVERIFY(!decoded.error().description.isEmpty());
        return;
    }
    QFETCH(bool, google);
    QFETCH(int, appleWeb);
    QFETCH(bool, email);
    QFETCH(bool, inviteOnly);
    QCOMPARE(decoded->google, google);
    QCOMPARE(decoded->appleWeb.has_value(), appleWeb >= 0);
    if (appleWeb >= 0) {
        QCOMPARE(*decoded->appleWeb, appleWeb == 1);
    }
    QCOMPARE(decoded->email, email);
    QCOMPARE(decoded->inviteOnly, inviteOnly);
}

void AuthRulesTest::sessionDecoding_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");

    QTest::newRow("complete")
        << QByteArray(
               R"({"token":"t-1","user":{"email":"ann@example.org","plan":"free","role":"user","id":7},"x":1})")
        << true;
    QTest::newRow("token missing") << QByteArray(R"({"user":{"email":"a@b","plan":"free","role":"user"}})")
                                   << false;
    QTest::newRow("token number") << QByteArray(
                                         R"({"token":5,"user":{"email":"a@b","plan":"free","role":"user"}})")
                                  << false;
    QTest::newRow("user missing") << QByteArray(R"({"token":"t"})") << false;
    QTest::newRow("user null") << QByteArray(R"({"token":"t","user":null})") << false;
    QTest::newRow("user without plan")
        << QByteArray(R"({"token":"t","user":{"email":"a@b","role":"user"}})") << false;
    QTest::newRow("role null") << QByteArray(R"({"token":"t","user":{"email":"a@b","plan":"p","role":null}})")
                               << false;
}

void AuthRulesTest::sessionDecoding()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    const auto decoded = decodeSession(body);
    QCOMPARE(decoded.ok(), ok);
    if (ok) {
        QCOMPARE(decoded->token, QStringLiteral("t-1"));
        QCOMPARE(decoded->user, (User{"ann@example.org", "free", "user"}));
    } else {
        QCOMPARE(decoded.error().kind, Error::Kind::Decoding);
    }
}

void AuthRulesTest::pairingDecoding_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("expiresIn");

    QTest::newRow("complete")
        << QByteArray(R"({"code":"ABCD-1234","deep_link":"vornik://pair?c=1","expires_in":600})") << true
        << qint64(600);
    QTest::newRow("zero") << QByteArray(R"({"code":"A","deep_link":"x","expires_in":0})") << true
                          << qint64(0);
    QTest::newRow("fraction") << QByteArray(R"({"code":"A","deep_link":"x","expires_in":5.5})") << false
                              << qint64(0);
    QTest::newRow("string") << QByteArray(R"({"code":"A","deep_link":"x","expires_in":"600"})") << false
                            << qint64(0);
    QTest::newRow("too large") << QByteArray(R"({"code":"A","deep_link":"x","expires_in":1e30})") << false
                               << qint64(0);
    QTest::newRow("boolean") << QByteArray(R"({"code":"A","deep_link":"x","expires_in":true})") << false
                             << qint64(0);
    QTest::newRow("no deep_link") << QByteArray(R"({"code":"A","expires_in":60})") << false << qint64(0);
    QTest::newRow("deepLink spelled otherwise")
        << QByteArray(R"({"code":"A","deepLink":"x","expires_in":60})") << false << qint64(0);
}

void AuthRulesTest::pairingDecoding()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(qint64, expiresIn);
    const auto decoded = decodePairing(body);
    QCOMPARE(decoded.ok(), ok);
    if (ok) {
        QCOMPARE(decoded->expiresIn, expiresIn);
        QVERIFY(!decoded->code.isEmpty());
    }
}

void AuthRulesTest::meDecoding()
{
    const auto me = decodeMe(R"({"user":{"email":"b@c.d","plan":"pro","role":"admin"},"devices":3})");
    QVERIFY(me.ok());
    QCOMPARE(*me, (User{"b@c.d", "pro", "admin"}));
    QVERIFY(!decodeMe(R"({"email":"b@c.d","plan":"pro","role":"admin"})").ok());
}

void AuthRulesTest::currentDevice_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("current"); // -1: absent

    QTest::newRow("17") << QByteArray(R"({"current":17,"devices":[{"id":17}]})") << qint64(17);
    QTest::newRow("empty object") << QByteArray("{}") << qint64(-1);
    QTest::newRow("null") << QByteArray(R"({"current":null})") << qint64(-1);
    QTest::newRow("string") << QByteArray(R"({"current":"17"})") << qint64(-1);
    QTest::newRow("fraction") << QByteArray(R"({"current":1.5})") << qint64(-1);
    QTest::newRow("error body") << QByteArray(R"({"error":"unauthorized"})") << qint64(-1);
    QTest::newRow("not JSON") << QByteArray("Bad Gateway") << qint64(-1);
}

void AuthRulesTest::currentDevice()
{
    QFETCH(QByteArray, body);
    QFETCH(qint64, current);
    const auto decoded = decodeCurrentDevice(body);
    QCOMPARE(decoded.value_or(-1), current);
}

void AuthRulesTest::codePurpose_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("purpose");
    QTest::addColumn<QString>("path");

    QTest::newRow("verify") << QByteArray(R"({"purpose":"verify"})") << "verify"
                            << "auth/verify";
    QTest::newRow("login") << QByteArray(R"({"purpose":"login"})") << "login"
                           << "auth/code/verify";
    QTest::newRow("other string kept") << QByteArray(R"({"purpose":"signup"})") << "signup"
                                       << "auth/code/verify";
    QTest::newRow("empty object") << QByteArray("{}") << "login"
                                  << "auth/code/verify";
    QTest::newRow("not JSON") << QByteArray("sent!") << "login"
                              << "auth/code/verify";
    QTest::newRow("purpose number") << QByteArray(R"({"purpose":1})") << "login"
                                    << "auth/code/verify";
    QTest::newRow("array") << QByteArray(R"(["verify"])") << "login"
                           << "auth/code/verify";
    QTest::newRow("Verify in other case") << QByteArray(R"({"purpose":"Verify"})") << "Verify"
                                          << "auth/code/verify";
}

void AuthRulesTest::codePurpose()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, purpose);
    QFETCH(QString, path);
    QCOMPARE(decodeCodePurpose(body), purpose);
    QCOMPARE(verificationPath(decodeCodePurpose(body)), path);
}

void AuthRulesTest::googleStartURL_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("expected");

    QTest::newRow("origin") << "https://tolvane.example"
                            << "https://tolvane.example/auth/google/start?client=app";
    QTest::newRow("query replaced") << " https://tolvane.example/?client=web&x=1 "
                                    << "https://tolvane.example/auth/google/start?client=app";
    QTest::newRow("path kept, query replaced") << "https://tolvane.example/base?a=b"
                                               << "https://tolvane.example/base/auth/google/start?client=app";
}

void AuthRulesTest::googleStartURL()
{
    QFETCH(QString, server);
    QFETCH(QString, expected);
    const auto start = AuthClient::googleStartURL(server);
    QVERIFY(start.ok());
    QCOMPARE(start->toString(), expected);
    QVERIFY(!AuthClient::googleStartURL(QStringLiteral("nope")).ok());
}

void AuthRulesTest::googleCallback_data()
{
    QTest::addColumn<QString>("callback");
    QTest::addColumn<QString>("kind"); // code, invite, failure
    QTest::addColumn<QString>("value");

    QTest::newRow("ok with code") << "vornik://auth?status=ok&code=P-123"
                                  << "code"
                                  << "P-123";
    QTest::newRow("first code counts") << "vornik://auth?code=first&status=ok&code=second"
                                       << "code"
                                       << "first";
    QTest::newRow("percent-encoded code") << "vornik://auth?status=ok&code=a%2Bb%20c"
                                          << "code"
                                          << "a+b c";
    QTest::newRow("ok beats invite") << "vornik://auth?status=ok&code=C&need=invite&ticket=T"
                                     << "code"
                                     << "C";
    QTest::newRow("invite with ticket") << "vornik://auth?need=invite&ticket=tk-9"
                                        << "invite"
                                        << "tk-9";
    QTest::newRow("ok without code falls to invite") << "vornik://auth?status=ok&need=invite&ticket=T2"
                                                     << "invite"
                                                     << "T2";
    QTest::newRow("ok but nothing else") << "vornik://auth?status=ok"
                                         << "failure"
                                         << "Google sign-in failed";
    QTest::newRow("code without value") << "vornik://auth?status=ok&code"
                                        << "failure"
                                        << "Google sign-in failed";
    QTest::newRow("invite without ticket") << "vornik://auth?need=invite&error=Try%20again"
                                           << "failure"
                                           << "Try again";
    QTest::newRow("error item") << "vornik://auth?status=error&error=Account%20disabled"
                                << "failure"
                                << "Account disabled";
    QTest::newRow("error without value") << "vornik://auth?error"
                                         << "failure"
                                         << "Google sign-in failed";
    QTest::newRow("no query") << "vornik://auth"
                              << "failure"
                              << "Google sign-in failed";
    QTest::newRow("status in other case") << "vornik://auth?status=OK&code=C"
                                          << "failure"
                                          << "Google sign-in failed";
}

void AuthRulesTest::googleCallback()
{
    QFETCH(QString, callback);
    QFETCH(QString, kind);
    QFETCH(QString, value);
    const GoogleCallback result = readGoogleCallback(QUrl(callback));
    if (kind == QLatin1String("code")) {
        QVERIFY(std::holds_alternative<GooglePairingCode>(result));
        QCOMPARE(std::get<GooglePairingCode>(result).code, value);
    } else if (kind == QLatin1String("invite")) {
        QVERIFY(std::holds_alternative<GoogleInviteNeeded>(result));
        QCOMPARE(std::get<GoogleInviteNeeded>(result).ticket, value);
    } else {
        QVERIFY(std::holds_alternative<Failure>(result));
        QCOMPARE(std::get<Failure>(result).message, value);
    }
}

void AuthRulesTest::prettyHostname_data()
{
    QTest::addColumn<QByteArray>("machineInfo");
    QTest::addColumn<QString>("name");

    QTest::newRow("double quotes") << QByteArray("PRETTY_HOSTNAME=\"Ann's Laptop\"\n") << "Ann's Laptop";
    QTest::newRow("single quotes") << QByteArray("CHASSIS=laptop\nPRETTY_HOSTNAME='Büro PC'\n") << "Büro PC";
    QTest::newRow("unquoted") << QByteArray("PRETTY_HOSTNAME=workstation") << "workstation";
    QTest::newRow("escaped quote") << QByteArray("PRETTY_HOSTNAME=\"The \\\"big\\\" one\"")
                                   << "The \"big\" one";
    QTest::newRow("comment lines") << QByteArray("# PRETTY_HOSTNAME=old\nPRETTY_HOSTNAME=new\n") << "new";
    QTest::newRow("other keys only") << QByteArray("ICON_NAME=computer\nDEPLOYMENT=prod\n") << "";
    QTest::newRow("similar key") << QByteArray("PRETTY_HOSTNAME_X=nope\n") << "";
    QTest::newRow("empty value") << QByteArray("PRETTY_HOSTNAME=\n") << "";
    QTest::newRow("empty file") << QByteArray() << "";
}

void AuthRulesTest::prettyHostname()
{
    QFETCH(QByteArray, machineInfo);
    QFETCH(QString, name);
    QCOMPARE(AuthClient::prettyHostname(machineInfo), name);
}

void AuthRulesTest::computerNameIsNeverEmpty()
{
    QVERIFY(!computerName().isEmpty());
}

void AuthRulesTest::socialBodyCarriesCommonFields()
{
    const auto body = socialCompletionBody(QStringLiteral("tk"), QStringLiteral(" INV-1 "));
    QCOMPARE(body.keys(), (QStringList{"client", "invite", "name", "platform", "ticket"}));
    QCOMPARE(body.value("ticket"), QStringLiteral("tk"));
    QCOMPARE(body.value("invite"), QStringLiteral(" INV-1 "));
    QCOMPARE(body.value("client"), QStringLiteral("app"));
    QCOMPARE(body.value("platform"), QStringLiteral("mac"));
    QCOMPARE(body.value("name"), computerName());
}

QTEST_GUILESS_MAIN(AuthRulesTest)
#include "test_auth_rules.moc"
