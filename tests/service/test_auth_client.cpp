// SPDX-License-Identifier: MIT
// The account API against a scripted local server: what goes on the wire for every
// endpoint, how answers and failures come back, sign-out and the asynchronous calls.
#include "service/auth_client.h"
#include "tests/support/fixture_server.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace AuthClient;
using namespace std::chrono_literals;

namespace {

const QByteArray kSessionBody =
    R"({"token":"tok-new","user":{"email":"ann@example.org","plan":"free","role":"user"}})";
const QByteArray kUserBody = R"({"user":{"email":"ann@example.org","plan":"pro","role":"admin"}})";
const QByteArray kPairingBody =
    R"({"code":"K7PX-2M","deep_link":"vornik://pair?code=K7PX-2M","expires_in":600})";
const QByteArray kServerConfigBody = R"({"google":true,"email":true,"invite_only":false})";

QJsonObject bodyObject(const FixtureServer::Request& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

QStringList sortedKeys(const QJsonObject& object)
{
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

} // namespace

class AuthClientTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void endpointsSendTheirRequests_data();
    void endpointsSendTheirRequests();
    void loginSendsFieldsUnchanged();
    void postOverwritesCommonFields();
    void socialCompletionTakesServerAsTyped();

    void failuresFollowTheMessageRule_data();
    void failuresFollowTheMessageRule();
    void badServerStringsSendNothing();
    void unreachableServerIsATransportError();

    void codePurposeChoosesVerification_data();
    void codePurposeChoosesVerification();

    void signOutRemovesConfiguration_data();
    void signOutRemovesConfiguration();

    void asyncCallbackRunsOnCallersThread();
    void cancelledCallNeverCallsBack();
    void destroyedReceiverGetsNoCallback();
    void asyncSignOutRemovesConfiguration();

private:
    void saveConfig(const QString& server);
    AgentConfig configFor(const QString& server) const;

    QTemporaryDir m_home;
    QString m_configPath;
};

void AuthClientTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    m_configPath = m_home.filePath(QStringLiteral("profile/config.json"));
    qputenv("VORNIK_CONFIG_PATH", QFile::encodeName(m_configPath));
    QCOMPARE(AgentConfig::filePath(), m_configPath);
}

void AuthClientTest::init()
{
    AgentConfig::remove();
}

AgentConfig AuthClientTest::configFor(const QString& server) const
{
    return AgentConfig{server, QStringLiteral("tok-123"), QStringLiteral("ann@example.org")};
}

void AuthClientTest::saveConfig(const QString& server)
{
    const auto failure = configFor(server).save();
    QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
    QVERIFY(QFileInfo::exists(m_configPath));
}

void AuthClientTest::endpointsSendTheirRequests_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QStringList>("bodyKeys"); // empty: no body at all
    QTest::addColumn<QByteArray>("answer");

    const QStringList common{"client", "name", "platform"};
    auto with = [&](QStringList keys) {
        keys += common;
        keys.sort();
        return keys;
    };
    const QByteArray json = "application/json";

    QTest::newRow("config") << "config" << QByteArray("GET") << QByteArray("/auth/config") << QByteArray()
                            << QByteArray() << QStringList() << kServerConfigBody;
    QTest::newRow("login") << "login" << QByteArray("POST") << QByteArray("/auth/login") << QByteArray()
                           << json << with({"email", "password"}) << kSessionBody;
    QTest::newRow("pair") << "pair" << QByteArray("POST") << QByteArray("/auth/pair") << QByteArray() << json
                          << with({"code"}) << kSessionBody;
    QTest::newRow("sendCode") << "sendCode" << QByteArray("POST") << QByteArray("/auth/code") << QByteArray()
                              << json << with({"email"}) << QByteArray(R"({"purpose":"verify"})");
    QTest::newRow("verify for verify") << "verifyVerify" << QByteArray("POST") << QByteArray("/auth/verify")
                                       << QByteArray() << json << with({"email", "code"}) << kSessionBody;
    QTest::newRow("verify for login")
        << "verifyLogin" << QByteArray("POST") << QByteArray("/auth/code/verify") << QByteArray() << json
        << with({"email", "code"}) << kSessionBody;
    QTest::newRow("social completion")
        << "social" << QByteArray("POST") << QByteArray("/auth/social/complete") << QByteArray() << json
        << with({"ticket", "invite"}) << kSessionBody;
    QTest::newRow("me") << "me" << QByteArray("GET") << QByteArray("/v1/me") << QByteArray("Bearer tok-123")
                        << QByteArray() << QStringList() << kUserBody;
    QTest::newRow("newPairingCode") << "newPairingCode" << QByteArray("POST") << QByteArray("/v1/pairing")
                                    << QByteArray("Bearer tok-123") << QByteArray() << QStringList()
                                    << kPairingBody;
}

void AuthClientTest::endpointsSendTheirRequests()
{
    QFETCH(QString, operation);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, contentType);
    QFETCH(QStringList, bodyKeys);
    QFETCH(QByteArray, answer);

    FixtureServer server;
    server.setResponse(FixtureServer::Response::fixed(200, answer));
    // Spaces and a trailing slash around the server must not matter (except for the
    // social completion, which takes the server as typed).
    const QString loose = QStringLiteral("  %1/\n").arg(server.origin());
    const QString exact = server.origin();
    const AgentConfig config = configFor(loose);

    bool ok = false;
    QString error;
    auto note = [&](const auto& result) {
        ok = result.ok();
        if (!ok) {
            error = result.error().description;
        }
    };
    if (operation == "config") {
        const auto result = AuthClient::config(loose);
        note(result);
        QVERIFY(!ok || result->google);
    } else if (operation == "login") {
        const auto result = login(loose, "ann@example.org", "pw");
        note(result);
        QVERIFY(!ok || result->token == "tok-new");
    } else if (operation == "pair") {
        const auto result = pair(loose, "K7PX-2M");
        note(result);
        QVERIFY(!ok || result->user.email == "ann@example.org");
    } else if (operation == "sendCode") {
        const auto result = sendCode(loose, "ann@example.org");
        note(result);
        QVERIFY(!ok || *result == "verify");
    } else if (operation == "verifyVerify") {
        note(verifyCode(loose, "ann@example.org", "123456", "verify"));
    } else if (operation == "verifyLogin") {
        note(verifyCode(loose, "ann@example.org", "123456", "login"));
    } else if (operation == "social") {
        note(completeSocial(exact, "tk-1", "INV-7"));
    } else if (operation == "me") {
        const auto result = me(config);
        note(result);
        QVERIFY(!ok || *result == (User{"ann@example.org", "pro", "admin"}));
    } else if (operation == "newPairingCode") {
        const auto result = newPairingCode(config);
        note(result);
        QVERIFY(!ok || (result->code == "K7PX-2M" && result->expiresIn == 600));
    } else {
        QFAIL("unknown operation");
    }
    QVERIFY2(ok, qPrintable(error));

    const auto requests = server.requests();
    QCOMPARE(requests.size(), 1);
    const auto& request = requests.first();
    QCOMPARE(request.method, method);
    QCOMPARE(request.path, path);
    QCOMPARE(request.header("Authorization"), authorization);
    QCOMPARE(request.header("Content-Type"), contentType);
    if (bodyKeys.isEmpty()) {
        QCOMPARE(request.body, QByteArray());
        return;
    }
    const QJsonObject body = bodyObject(request);
    QCOMPARE(sortedKeys(body), bodyKeys);
    for (const QString& key : bodyKeys) {
        QVERIFY2(body.value(key).isString(), qPrintable(key));
    }
    QCOMPARE(body.value("client").toString(), QStringLiteral("app"));
    QCOMPARE(body.value("platform").toString(), QStringLiteral("mac"));
    QCOMPARE(body.value("name").toString(), computerName());
}

void AuthClientTest::loginSendsFieldsUnchanged()
{
    FixtureServer server;
    server.setResponse(FixtureServer::Response::fixed(200, kSessionBody));
    const QString email = QStringLiteral(" Ann@Example.org ");
    const QString password = QStringLiteral(" p\"ä\\ss\n");
    QVERIFY(login(server.origin(), email, password).ok());
    const QJsonObject body = bodyObject(server.requests().value(0));
    QCOMPARE(body.value("email").toString(), email);
    QCOMPARE(body.value("password").toString(), password);

    QVERIFY(pair(server.origin(), QStringLiteral(" c-1 ")).ok());
    QCOMPARE(bodyObject(server.requests().value(1)).value("code").toString(), QStringLiteral(" c-1 "));
}

void AuthClientTest::postOverwritesCommonFields()
{
    FixtureServer server;
    server.setResponse(FixtureServer::Response::fixed(200, "{\"fine\":true}"));
    const auto result =
        post(server.origin(), QStringLiteral("auth/anything"),
             {{"client", "web"}, {"platform", "linux"}, {"name", "spoof"}, {"extra", "kept"}});
    QVERIFY(result.ok());
    QCOMPARE(result.value(), QByteArray("{\"fine\":true}"));
    const QJsonObject body = bodyObject(server.requests().value(0));
    QCOMPARE(sortedKeys(body), (QStringList{"client", "extra", "name", "platform"}));
    QCOMPARE(body.value("client").toString(), QStringLiteral("app"));
    QCOMPARE(body.value("platform").toString(), QStringLiteral("mac"));
    QCOMPARE(body.value("name").toString(), computerName());
    QCOMPARE(body.value("extra").toString(), QStringLiteral("kept"));
}

void AuthClientTest::socialCompletionTakesServerAsTyped()
{
    FixtureServer server;
    server.setResponse(FixtureServer::Response::fixed(200, kSessionBody));
    for (const QString& typed : {QStringLiteral(" %1").arg(server.origin()),
                                 QStringLiteral("%1\n").arg(server.origin()), QString()}) {
        const auto result = completeSocial(typed, "tk", "inv");
        QVERIFY(!result.ok());
        QCOMPARE(result.error().kind, Error::Kind::BadURL);
    }
    QCOMPARE(server.requests().size(), 0);

    QVERIFY(completeSocial(server.origin() + "/", "tk", "  inv  ").ok());
    const auto request = server.requests().value(0);
    QCOMPARE(request.path, QByteArray("/auth/social/complete"));
    QCOMPARE(bodyObject(request).value("invite").toString(), QStringLiteral("  inv  "));
    QCOMPARE(bodyObject(request).value("ticket").toString(), QStringLiteral("tk"));
}

void AuthClientTest::failuresFollowTheMessageRule_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message"); // empty: any non-empty description

    const int failure = int(Error::Kind::Failure);
    const int decoding = int(Error::Kind::Decoding);
    QTest::newRow("login 401 with error string")
        << "login" << 401 << QByteArray(R"({"error":"Wrong e-mail or password"})") << failure
        << "Wrong e-mail or password";
    QTest::newRow("login 500 html") << "login" << 500 << QByteArray("<html><h1>Internal error</h1></html>")
                                    << failure << "Server returned HTTP 500";
    QTest::newRow("login 400 numeric error")
        << "login" << 400 << QByteArray(R"({"error":400})") << failure << "Server returned HTTP 400";
    QTest::newRow("login 200 missing user")
        << "login" << 200 << QByteArray(R"({"token":"t"})") << decoding << "";
    QTest::newRow("login 200 html") << "login" << 200 << QByteArray("<html>ok</html>") << decoding << "";
    QTest::newRow("config without invite_only")
        << "config" << 200 << QByteArray(R"({"google":true,"email":true})") << decoding << "";
    QTest::newRow("config 503 error string")
        << "config" << 503 << QByteArray(R"({"error":"maintenance"})") << failure << "maintenance";
    QTest::newRow("me 401") << "me" << 401 << QByteArray(R"({"error":"This device was signed out"})")
                            << failure << "This device was signed out";
    QTest::newRow("me 200 bare user")
        << "me" << 200 << QByteArray(R"({"email":"a","plan":"b","role":"c"})") << decoding << "";
    QTest::newRow("pairing 404 bare")
        << "newPairingCode" << 404 << QByteArray() << failure << "Server returned HTTP 404";
    QTest::newRow("pairing 200 fractional expiry")
        << "newPairingCode" << 200 << QByteArray(R"({"code":"A","deep_link":"vornik://p","expires_in":60.5})")
        << decoding << "";
    QTest::newRow("sendCode 429") << "sendCode" << 429 << QByteArray(R"({"error":"Slow down"})") << failure
                                  << "Slow down";
}

void AuthClientTest::failuresFollowTheMessageRule()
{
    QFETCH(QString, operation);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, kind);
    QFETCH(QString, message);

    FixtureServer server;
    server.setResponse(FixtureServer::Response::fixed(
        status, body, body.startsWith('<') ? "text/html" : "application/json"));
    const AgentConfig config = configFor(server.origin());

    std::optional<Error> error;
    auto note = [&](const auto& result) {
        if (!result.ok()) {
            error = result.error();
        }
    };
    if (operation == "login") {
        note(login(server.origin(), "a@b.c", "pw"));
    } else if (operation == "config") {
        note(AuthClient::config(server.origin()));
    } else if (operation == "me") {
        note(me(config));
    } else if (operation == "newPairingCode") {
        note(newPairingCode(config));
    } else if (operation == "sendCode") {
        note(sendCode(server.origin(), "a@b.c"));
    }
    QVERIFY(error.has_value());
    QCOMPARE(int(error->kind), kind);
    if (message.isEmpty()) {
        QVERIFY(!error->description.isEmpty());
    } else {
        QCOMPARE(error->description, message);
        QCOMPARE(error->failure().message, message);
    }
}

void AuthClientTest::badServerStringsSendNothing()
{
    for (const QString& server : {QString(), QStringLiteral("tolvane"), QStringLiteral("  \n")}) {
        const auto result = login(server, "a@b.c", "pw");
        QVERIFY(!result.ok());
        QCOMPARE(result.error().kind, Error::Kind::BadURL);
        QVERIFY(!me(configFor(server)).ok());
        QVERIFY(!AuthClient::config(server).ok());
    }
}

void AuthClientTest::unreachableServerIsATransportError()
{
    // Port 1 on loopback: nothing listens there, the connection is refused at once.
    const auto result = login(QStringLiteral("http://127.0.0.1:1"), "a@b.c", "pw");
    QVERIFY(!result.ok());
    QCOMPARE(result.error().kind, Error::Kind::Transport);
    QVERIFY(!result.error().description.isEmpty());
}

void AuthClientTest::codePurposeChoosesVerification_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("verificationPath");

    QTest::newRow("verify") << QByteArray(R"({"purpose":"verify"})") << QByteArray("application/json")
                            << QByteArray("/auth/verify");
    QTest::newRow("login") << QByteArray(R"({"purpose":"login"})") << QByteArray("application/json")
                           << QByteArray("/auth/code/verify");
    QTest::newRow("empty object") << QByteArray("{}") << QByteArray("application/json")
                                  << QByteArray("/auth/code/verify");
    QTest::newRow("not JSON") << QByteArray("code sent") << QByteArray("text/plain")
                              << QByteArray("/auth/code/verify");
    QTest::newRow("empty body") << QByteArray() << QByteArray("text/plain")
                                << QByteArray("/auth/code/verify");
}

void AuthClientTest::codePurposeChoosesVerification()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, verificationPath);

    FixtureServer server;
    server.setHandler([&](const FixtureServer::Request& request) {
        if (request.path == "/auth/code") {
            return FixtureServer::Response::fixed(200, answer, contentType);
        }
        return FixtureServer::Response::fixed(200, kSessionBody);
    });
    const auto purpose = sendCode(server.origin(), "ann@example.org");
    QVERIFY(purpose.ok());
    const auto session = verifyCode(server.origin(), "ann@example.org", "424242", *purpose);
    QVERIFY(session.ok());
    QCOMPARE(server.requests().value(1).path, verificationPath);
    const QJsonObject body = bodyObject(server.requests().value(1));
    QCOMPARE(body.value("code").toString(), QStringLiteral("424242"));
    QCOMPARE(body.value("email").toString(), QStringLiteral("ann@example.org"));
}

void AuthClientTest::signOutRemovesConfiguration_data()
{
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("devices");
    QTest::addColumn<QByteArray>("deletedPath"); // empty: no DELETE

    QTest::newRow("current 17") << true << 200
                                << QByteArray(R"({"current":17,"devices":[{"id":17},{"id":4}]})")
                                << QByteArray("/v1/devices/17");
    QTest::newRow("empty object") << true << 200 << QByteArray("{}") << QByteArray();
    QTest::newRow("500 with current 3")
        << true << 500 << QByteArray(R"({"current":3})") << QByteArray("/v1/devices/3");
    QTest::newRow("401 without current")
        << true << 401 << QByteArray(R"({"error":"signed out"})") << QByteArray();
    QTest::newRow("current as string") << true << 200 << QByteArray(R"({"current":"17"})") << QByteArray();
    QTest::newRow("html") << true << 502 << QByteArray("<html>Bad gateway</html>") << QByteArray();
    QTest::newRow("unreachable server") << false << 0 << QByteArray() << QByteArray();
}

void AuthClientTest::signOutRemovesConfiguration()
{
    QFETCH(bool, reachable);
    QFETCH(int, status);
    QFETCH(QByteArray, devices);
    QFETCH(QByteArray, deletedPath);

    FixtureServer server;
    server.setHandler([&](const FixtureServer::Request& request) {
        if (request.method == "GET" && request.path == "/v1/devices") {
            return FixtureServer::Response::fixed(status, devices);
        }
        return FixtureServer::Response::fixed(204, {});
    });
    const QString origin = reachable ? server.origin() : QStringLiteral("http://127.0.0.1:1");
    saveConfig(origin + "/");
    const AgentConfig config = configFor(origin + "/");

    signOut(config);

    QVERIFY(!QFileInfo::exists(m_configPath));
    QVERIFY(QFileInfo(m_configPath).dir().exists());
    QVERIFY(!AgentConfig::load());

    const auto requests = server.requests();
    if (!reachable) {
        QCOMPARE(requests.size(), 0);
        return;
    }
    QCOMPARE(requests.value(0).method, QByteArray("GET"));
    QCOMPARE(requests.value(0).path, QByteArray("/v1/devices"));
    QCOMPARE(requests.value(0).header("Authorization"), QByteArray("Bearer tok-123"));
    if (deletedPath.isEmpty()) {
        QCOMPARE(requests.size(), 1);
        return;
    }
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.value(1).method, QByteArray("DELETE"));
    QCOMPARE(requests.value(1).path, deletedPath);
    QCOMPARE(requests.value(1).header("Authorization"), QByteArray("Bearer tok-123"));
}

void AuthClientTest::asyncCallbackRunsOnCallersThread()
{
    FixtureServer server;
    server.setResponse(FixtureServer::Response::fixed(200, kUserBody));
    QObject receiver;
    std::optional<Result<User>> got;
    QThread* callbackThread = nullptr;
    const Call call = me(configFor(server.origin()), &receiver, [&](Result<User> result) {
        callbackThread = QThread::currentThread();
        got = std::move(result);
    });
    QVERIFY(call.isRunning());
    QTRY_VERIFY(got.has_value());
    QCOMPARE(callbackThread, QThread::currentThread());
    QVERIFY(got->ok());
    QCOMPARE(got->value().role, QStringLiteral("admin"));
    QVERIFY(!call.isRunning());

    // A failure reaches the callback the same way.
    std::optional<Result<ServerConfig>> failed;
    AuthClient::config(QStringLiteral("nope"), &receiver,
                       [&](Result<ServerConfig> result) { failed = std::move(result); });
    QTRY_VERIFY(failed.has_value());
    QCOMPARE(failed->error().kind, Error::Kind::BadURL);
}

void AuthClientTest::cancelledCallNeverCallsBack()
{
    FixtureServer server;
    FixtureServer::Response slow = FixtureServer::Response::fixed(200, kServerConfigBody);
    slow.writes.first().delay = 1500ms;
    server.setResponse(slow);

    QObject receiver;
    int callbacks = 0;
    Call call = AuthClient::config(server.origin(), &receiver, [&](Result<ServerConfig>) { ++callbacks; });
    QVERIFY(server.waitForRequests(1));
    call.cancel();
    QVERIFY(!call.isRunning());
    QVERIFY(server.waitForClientAborts(1));
    QTest::qWait(2000); // longer than the server's delay
    QCOMPARE(callbacks, 0);

    // Cancelling after the answer arrived but before it was delivered also suppresses it.
    server.setResponse(FixtureServer::Response::fixed(200, kServerConfigBody));
    Call late = AuthClient::config(server.origin(), &receiver, [&](Result<ServerConfig>) { ++callbacks; });
    QVERIFY(server.waitForRequests(2));
    QThread::msleep(300); // the worker finishes; its delivery waits for this event loop
    late.cancel();
    QTest::qWait(200);
    QCOMPARE(callbacks, 0);
    late.cancel(); // a second cancel is harmless
}

void AuthClientTest::destroyedReceiverGetsNoCallback()
{
    FixtureServer server;
    FixtureServer::Response slow = FixtureServer::Response::fixed(200, kSessionBody);
    slow.writes.first().delay = 300ms;
    server.setResponse(slow);
    bool called = false;
    {
        QObject receiver;
        login(server.origin(), "a@b.c", "pw", &receiver, [&](Result<Session>) { called = true; });
        QVERIFY(server.waitForRequests(1));
    }
    QTest::qWait(800);
    QVERIFY(!called);
}

void AuthClientTest::asyncSignOutRemovesConfiguration()
{
    FixtureServer server;
    server.setResponse(FixtureServer::Response::fixed(200, R"({"current":5})"));
    saveConfig(server.origin());
    QObject receiver;
    bool done = false;
    signOut(configFor(server.origin()), &receiver, [&] {
        done = true;
        QVERIFY(!QFileInfo::exists(m_configPath));
    });
    QTRY_VERIFY(done);
    QCOMPARE(server.requests().size(), 2);

    // Even a sign-out cancelled at once still signs the device out locally.
    saveConfig(QStringLiteral("http://127.0.0.1:1"));
    Call call = signOut(configFor(QStringLiteral("http://127.0.0.1:1")), &receiver,
                        [&] { QFAIL("a cancelled sign-out must not call back"); });
    call.cancel();
    QTRY_VERIFY(!QFileInfo::exists(m_configPath));
}

QTEST_GUILESS_MAIN(AuthClientTest)
#include "test_auth_client.moc"
