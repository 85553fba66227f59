// SPDX-License-Identifier: MIT
// The service's HTTP API, driven over real sockets against the built tolvane-server.
#include "tests/server/server_process.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

std::string str(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

QString signIn(ServerProcess& server, const QString& email, const QString& password)
{
    auto c = server.client();
    const HttpReply r =
        httpRequest(*c, "POST", "/auth/login", signInBody({{"email", email}, {"password", password}}));
    return r.status == 200 ? r.json()->value("token").toString() : QString();
}

std::vector<SseEvent> ask(ServerProcess& server, const QString& token, const QJsonObject& body,
                          int* status = nullptr)
{
    auto c = server.client();
    const HttpReply r = httpRequest(*c, "POST", "/v1/ask", str(body), token.toStdString());
    if (status)
        *status = r.status;
    return parseEvents(r.body);
}

QString answerOf(const std::vector<SseEvent>& events)
{
    QString text;
    for (const auto& e : events) {
        if (e.name == "delta")
            text += e.data.value("t").toString();
        if (e.name == "reset")
            text.clear();
    }
    return text;
}

// One statement on the server's database, through its store's own shell (WAL lets SQLite
// read while the server runs).
QString sql(const ServerProcess& server, const QString& statement)
{
    return server.sql(statement);
}

// One request from a chosen loopback source address (the whole of 127.0.0.0/8 is this
// machine), so the server sees it coming from another client.
HttpReply requestFrom(const ServerProcess& server, const QString& source, const QByteArray& method,
                      const QByteArray& path, const QByteArray& body)
{
    QTcpSocket socket;
    if (!socket.bind(QHostAddress(source), 0))
        return HttpReply{0, "cannot bind " + source.toUtf8()};
    const QUrl url(server.url());
    socket.connectToHost("127.0.0.1", static_cast<quint16>(url.port()));
    if (!socket.waitForConnected(5000))
        return HttpReply{0, "cannot connect"};
    socket.write(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                 "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                 "\r\n\r\n" + body);
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        reply += socket.readAll();
    reply += socket.readAll();
    const auto headerEnd = reply.indexOf("\r\n\r\n");
    return HttpReply{reply.mid(9, 3).toInt(), headerEnd < 0 ? QByteArray() : reply.mid(headerEnd + 4)};
}

} // namespace

class ServerApiTest : public QObject {
    Q_OBJECT

private slots:
    void configTellsWhichMethodsAreOn_data();
    void configTellsWhichMethodsAreOn();
    void passwordSignIn();
    void badInputGetsJsonErrorAndServerKeepsServing_data();
    void badInputGetsJsonErrorAndServerKeepsServing();
    void pairingCodes();
    void emailedCodes();
    void emailedCodeAttemptsAreLimited();
    void devicesAndRevocation();
    void askThroughEcho_data();
    void askThroughEcho();
    void askRejectsBadRequests();
    void askEventsAreFlushedAsProduced();
    void clientLeavingMidAnswerKeepsWhatWasSent();
    void brokenHttpLeavesTheServerServing_data();
    void brokenHttpLeavesTheServerServing();
    void requestFramingAndHostAreChecked_data();
    void requestFramingAndHostAreChecked();
    void dailyLimit();
    void storageQuotaRefusesAsksOnceUsedUp();
    void openAiResponderPassesDeltasOn();
    void openAiStreamShapes_data();
    void openAiStreamShapes();
    void openAiFailuresBecomeErrorEvents_data();
    void openAiFailuresBecomeErrorEvents();
    void loginAttemptsAreRateLimited();
    void guessesFromElsewhereDoNotLockTheOwnerOut();
    void forwardedAddressesCountOnlyFromTrustedProxies();
    void unwritableDatabaseIsRefusedAtStart_data();
    void unwritableDatabaseIsRefusedAtStart();
    void historySearchDoesNotSlowOtherAccounts();
    void codeMailsAndPairingGuessesAreRateLimited();
    void throttlesHoldUnderBursts_data();
    void throttlesHoldUnderBursts();
    void dataSurvivesRestart();
    void https();
    void webPages();
    void secretsStayOutOfTheLog();
    void commandLine_data();
    void commandLine();
    void invites();
    void demoCommand();
    void demoCreatesTheDatabaseFolder();
    void crossSiteFormsAreRefused();
    void rawControlCharactersInJsonAreRefused_data();
    void rawControlCharactersInJsonAreRefused();
    void requestPathIsEscapedInTheLog();
    void helpAndVersion_data();
    void helpAndVersion();
};

void ServerApiTest::configTellsWhichMethodsAreOn_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("email");
    QTest::addColumn<bool>("inviteOnly");
    QTest::newRow("no outbox") << QStringList{} << false << true;
    QTest::newRow("outbox") << QStringList{"--outbox", "OUTBOX"} << true << true;
    QTest::newRow("open sign-up") << QStringList{"--outbox", "OUTBOX", "--open-signup"} << true << false;
}

void ServerApiTest::configTellsWhichMethodsAreOn()
{
    QFETCH(QStringList, args);
    QFETCH(bool, email);
    QFETCH(bool, inviteOnly);
    ServerProcess server;
    args.replaceInStrings("OUTBOX", server.outbox());
    QVERIFY2(server.start(args), server.log().constData());
    auto c = server.client();
    const HttpReply r = httpRequest(*c, "GET", "/auth/config");
    QCOMPARE(r.status, 200);
    const QJsonObject o = *r.json();
    QCOMPARE(o.value("google"), QJsonValue(false));
    QCOMPARE(o.value("email"), QJsonValue(email));
    QCOMPARE(o.value("invite_only"), QJsonValue(inviteOnly));
    if (!email)
        QCOMPARE(httpRequest(*c, "POST", "/auth/code", signInBody({{"email", "a@example.com"}})).status, 404);
}

void ServerApiTest::passwordSignIn()
{
    ServerProcess server;
    QCOMPARE(
        server.addUser("ada@example.com", "correct horse", {"--plan", "pro", "--role", "admin"}).exitCode, 0);
    QVERIFY(server.start());
    auto c = server.client();

    const HttpReply ok = httpRequest(
        *c, "POST", "/auth/login", signInBody({{"email", "ada@example.com"}, {"password", "correct horse"}}));
    QCOMPARE(ok.status, 200);
    const QString token = ok.json()->value("token").toString();
    QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(token).hasMatch());
    QCOMPARE(ok.json()->value("user").toObject(),
             obj(R"({"email":"ada@example.com","plan":"pro","role":"admin"})"));

    const HttpReply me = httpRequest(*c, "GET", "/v1/me", {}, token.toStdString());
    QCOMPARE(me.status, 200);
    QCOMPARE(me.json()->value("user").toObject().value("email").toString(), QString("ada@example.com"));

    // A wrong password and an unknown account are indistinguishable.
    const HttpReply wrong = httpRequest(*c, "POST", "/auth/login",
                                        signInBody({{"email", "ada@example.com"}, {"password", "nope"}}));
    const HttpReply unknown = httpRequest(*c, "POST", "/auth/login",
                                          signInBody({{"email", "bob@example.com"}, {"password", "nope"}}));
    const HttpReply empty =
        httpRequest(*c, "POST", "/auth/login", signInBody({{"email", "ada@example.com"}, {"password", ""}}));
    QCOMPARE(wrong.status, 401);
    QCOMPARE(wrong.error(), QString("Wrong e-mail or password."));
    QCOMPARE(unknown.status, 401);
    QCOMPARE(unknown.error(), wrong.error());
    QCOMPARE(empty.status, 401);
    QCOMPARE(httpRequest(*c, "POST", "/auth/login", signInBody({{"email", "ada@example.com"}})).status, 400);

    // An account added while the server runs can sign in at once.
    QCOMPARE(server.addUser("bob@example.com", "bobs password").exitCode, 0);
    QCOMPARE(httpRequest(*c, "POST", "/auth/login",
                         signInBody({{"email", "bob@example.com"}, {"password", "bobs password"}}))
                 .status,
             200);

    // Neither the password nor the token is stored as such.
    server.stop();
    const QByteArray bytes = server.dump();
    QVERIFY(!bytes.contains("correct horse"));
    QVERIFY(!bytes.contains(token.toUtf8()));
    QVERIFY(bytes.contains("$argon2id$"));
}

void ServerApiTest::badInputGetsJsonErrorAndServerKeepsServing_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("malformed JSON") << "POST"
                                    << "/auth/login" << QByteArray("{\"email\": ") << 400;
    QTest::newRow("JSON array") << "POST"
                                << "/auth/pair" << QByteArray("[1,2]") << 400;
    QTest::newRow("10 MB body") << "POST"
                                << "/auth/login" << QByteArray(10 * 1024 * 1024, 'x') << 413;
    QTest::newRow("wrong method") << "GET"
                                  << "/auth/login" << QByteArray() << 405;
    QTest::newRow("wrong method on ask") << "PUT"
                                         << "/v1/ask" << QByteArray("{}") << 405;
    QTest::newRow("unknown path") << "GET"
                                  << "/v2/everything" << QByteArray() << 404;
    QTest::newRow("device id not a number") << "DELETE"
                                            << "/v1/devices/abc" << QByteArray() << 404;
    QTest::newRow("pairing code not a string") << "POST"
                                               << "/auth/pair" << QByteArray("{\"code\":12345678}") << 400;
    QTest::newRow("unknown pairing code") << "POST"
                                          << "/auth/pair" << QByteArray("{\"code\":\"ABCDEFGH\"}") << 400;
    QTest::newRow("no token") << "GET"
                              << "/v1/me" << QByteArray() << 401;
}

void ServerApiTest::badInputGetsJsonErrorAndServerKeepsServing()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    static ServerProcess server;
    if (server.url().isEmpty())
        QVERIFY(server.start());
    auto c = server.client();
    const HttpReply r = httpRequest(*c, method.toStdString(), path.toStdString(), body.toStdString());
    QCOMPARE(r.status, status);
    QVERIFY2(!r.error().isEmpty(), r.body.left(200).constData());
    auto again = server.client();
    QCOMPARE(httpRequest(*again, "GET", "/auth/config").status, 200);
}

void ServerApiTest::pairingCodes()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start());
    const QString token = signIn(server, "ada@example.com", "pw-ada");
    auto c = server.client();

    auto newCode = [&] {
        const HttpReply r = httpRequest(*c, "POST", "/v1/pairing", {}, token.toStdString());
        return r.status == 200 ? *r.json() : QJsonObject{};
    };
    const QJsonObject pairing = newCode();
    const QString code = pairing.value("code").toString();
    QVERIFY2(QRegularExpression("^[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{8}$").match(code).hasMatch(),
             qPrintable(code));
    QCOMPARE(pairing.value("expires_in"), QJsonValue(600));
    QCOMPARE(pairing.value("deep_link").toString(), server.url() + "/pair?code=" + code);

    const HttpReply paired = httpRequest(*c, "POST", "/auth/pair", signInBody({{"code", code}}));
    QCOMPARE(paired.status, 200);
    QCOMPARE(paired.json()->value("user").toObject().value("email").toString(), QString("ada@example.com"));
    QVERIFY(paired.json()->value("token").toString() != token);

    const HttpReply reused = httpRequest(*c, "POST", "/auth/pair", signInBody({{"code", code}}));
    QCOMPARE(reused.status, 400);
    QVERIFY(!reused.error().isEmpty());

    // Typed in lower case with a separator still works.
    const QString second = newCode().value("code").toString();
    const QString typed = second.left(4).toLower() + "-" + second.mid(4).toLower();
    QCOMPARE(httpRequest(*c, "POST", "/auth/pair", signInBody({{"code", typed}})).status, 200);

    const QString third = newCode().value("code").toString();
    sql(server, "UPDATE pairing_codes SET expires = strftime('%s','now') - 1");
    const HttpReply expired = httpRequest(*c, "POST", "/auth/pair", signInBody({{"code", third}}));
    QCOMPARE(expired.status, 400);
    QVERIFY(!expired.error().isEmpty());

    // The pairing page shows the code, escaped.
    const HttpReply page = httpRequest(*c, "GET", "/pair?code=%3Cb%3Ex");
    QCOMPARE(page.status, 200);
    QVERIFY(!page.body.contains("<B>X"));
}

void ServerApiTest::emailedCodes()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start({"--outbox", server.outbox(), "--open-signup"}));
    auto c = server.client();

    // Known address: purpose "login", verified at auth/code/verify.
    HttpReply sent = httpRequest(*c, "POST", "/auth/code", signInBody({{"email", "ada@example.com"}}));
    QCOMPARE(sent.status, 200);
    QCOMPARE(sent.json()->value("purpose").toString(), QString("login"));
    const QString code = server.latestCode("ada@example.com");
    QVERIFY(QRegularExpression("^\\d{6}$").match(code).hasMatch());
    QFileInfo mail(QDir(server.outbox()).entryInfoList({"*.eml"}).first());
    QCOMPARE(mail.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions{});
    HttpReply verified = httpRequest(*c, "POST", "/auth/code/verify",
                                     signInBody({{"email", "ada@example.com"}, {"code", code}}));
    QCOMPARE(verified.status, 200);
    QCOMPARE(verified.json()->value("user").toObject().value("email").toString(), QString("ada@example.com"));
    QCOMPARE(httpRequest(*c, "POST", "/auth/code/verify",
                         signInBody({{"email", "ada@example.com"}, {"code", code}}))
                 .status,
             400);

    // Unknown address with open sign-up: purpose "verify", the account is made on verification.
    sent = httpRequest(*c, "POST", "/auth/code", signInBody({{"email", "new@example.com"}}));
    QCOMPARE(sent.json()->value("purpose").toString(), QString("verify"));
    verified = httpRequest(
        *c, "POST", "/auth/verify",
        signInBody({{"email", "new@example.com"}, {"code", server.latestCode("new@example.com")}}));
    QCOMPARE(verified.status, 200);
    const QString token = verified.json()->value("token").toString();
    QCOMPARE(httpRequest(*c, "GET", "/v1/me", {}, token.toStdString()).json()->value("user").toObject(),
             obj(R"({"email":"new@example.com","plan":"free","role":"user"})"));

    // An address that could smuggle mail headers is refused before anything is written.
    const int files = QDir(server.outbox()).entryList({"*.eml"}).size();
    QCOMPARE(
        httpRequest(*c, "POST", "/auth/code", signInBody({{"email", "x@example.com\r\nBcc: y@example.com"}}))
            .status,
        400);
    QCOMPARE(QDir(server.outbox()).entryList({"*.eml"}).size(), files);

    // Without open sign-up an unknown address is refused with a readable reason.
    server.stop();
    QVERIFY(server.start({"--outbox", server.outbox()}));
    auto c2 = server.client();
    const HttpReply refused =
        httpRequest(*c2, "POST", "/auth/code", signInBody({{"email", "other@example.com"}}));
    QCOMPARE(refused.status, 403);
    QVERIFY(refused.error().contains("no account"));
}

void ServerApiTest::emailedCodeAttemptsAreLimited()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start({"--outbox", server.outbox()}));
    auto c = server.client();
    QCOMPARE(httpRequest(*c, "POST", "/auth/code", signInBody({{"email", "ada@example.com"}})).status, 200);
    const QString code = server.latestCode("ada@example.com");
    const QString wrong = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 5; ++i) {
        const HttpReply r = httpRequest(*c, "POST", "/auth/code/verify",
                                        signInBody({{"email", "ada@example.com"}, {"code", wrong}}));
        QCOMPARE(r.status, 401);
    }
    // Five wrong guesses burn the code: even the right one is refused now.
    const HttpReply right = httpRequest(*c, "POST", "/auth/code/verify",
                                        signInBody({{"email", "ada@example.com"}, {"code", code}}));
    QCOMPARE(right.status, 429);

    sql(server, "UPDATE email_codes SET attempts = 0, expires = strftime('%s','now') - 1");
    const HttpReply expired = httpRequest(*c, "POST", "/auth/code/verify",
                                          signInBody({{"email", "ada@example.com"}, {"code", code}}));
    QCOMPARE(expired.status, 400);
}

void ServerApiTest::devicesAndRevocation()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    server.addUser("bob@example.com", "pw-bob");
    QVERIFY(server.start());
    const std::string ada1 = signIn(server, "ada@example.com", "pw-ada").toStdString();
    const std::string ada2 = signIn(server, "ada@example.com", "pw-ada").toStdString();
    const std::string bob = signIn(server, "bob@example.com", "pw-bob").toStdString();
    auto c = server.client();

    const QJsonObject list1 = *httpRequest(*c, "GET", "/v1/devices", {}, ada1).json();
    const QJsonObject list2 = *httpRequest(*c, "GET", "/v1/devices", {}, ada2).json();
    QCOMPARE(list1.value("devices").toArray().size(), 2);
    QCOMPARE(list1.value("devices").toArray().first().toObject().value("name").toString(),
             QString("Test machine"));
    const qint64 ada2Id = list2.value("current").toInteger();
    QVERIFY(list1.value("current").toInteger() != ada2Id);

    // Another account cannot revoke Ada's device, and cannot tell that it exists.
    const std::string path = "/v1/devices/" + std::to_string(ada2Id);
    QCOMPARE(httpRequest(*c, "DELETE", path, {}, bob).status, 404);
    QCOMPARE(httpRequest(*c, "GET", "/v1/me", {}, ada2).status, 200);

    QCOMPARE(httpRequest(*c, "DELETE", path, {}, ada1).status, 200);
    const HttpReply revoked = httpRequest(*c, "GET", "/v1/me", {}, ada2);
    QCOMPARE(revoked.status, 401);
    QCOMPARE(revoked.error(), QString("unauthorized"));
    QCOMPARE(httpRequest(*c, "GET", "/v1/me", {}, ada1).status, 200);
}

void ServerApiTest::askThroughEcho_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("plain") << QByteArray(R"({"text":"hello  world","device":"mac"})")
                           << "You asked: hello  world"
                           << QStringList{"route", "delta", "delta", "delta", "delta", "done"};
    QTest::newRow("selection and app")
        << QByteArray(R"({"text":"fix","selection":"añb","app":"Editor","device":"mac"})")
        << "You asked: fix (3 selected characters, from Editor)" << QStringList{};
    QTest::newRow("refinement")
        << QByteArray(R"({"text":"x","draft":"Long draft","adjust":"shorter","device":"mac"})")
        << "Revised (shorter): Long draft" << QStringList{};
    QTest::newRow("reset") << QByteArray(R"({"text":"/reset","device":"mac"})") << "You asked for a reset."
                           << QStringList{};
    QTest::newRow("error event") << QByteArray(R"({"text":"/error it broke","device":"mac"})") << ""
                                 << QStringList{"route", "error", "done"};
    QTest::newRow("link event") << QByteArray(R"({"text":"/link https://example.com/t/1","device":"mac"})")
                                << "" << QStringList{"route", "link", "done"};
}

void ServerApiTest::askThroughEcho()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, answer);
    QFETCH(QStringList, names);
    static ServerProcess server;
    static QString token;
    if (server.url().isEmpty()) {
        server.addUser("ada@example.com", "pw-ada");
        QVERIFY(server.start());
        token = signIn(server, "ada@example.com", "pw-ada");
    }
    int status = 0;
    const auto events = ask(server, token, QJsonDocument::fromJson(body).object(), &status);
    QCOMPARE(status, 200);
    QVERIFY(events.size() >= 2);
    QCOMPARE(events.front().name, QString("route"));
    QCOMPARE(events.front().data, obj(R"({"route":"local","source":"echo"})"));
    QCOMPARE(events.back().name, QString("done"));
    QCOMPARE(events.back().data.value("route").toString(), QString("local"));
    QVERIFY(events.back().data.value("ms").isDouble());
    QCOMPARE(answerOf(events), answer);
    if (!names.isEmpty()) {
        QStringList got;
        for (const auto& e : events)
            got << e.name;
        QCOMPARE(got, names);
    }
    const QString request = QJsonDocument::fromJson(body).object().value("text").toString();
    if (request == "/error it broke")
        QCOMPARE(events[1].data.value("message").toString(), QString("it broke"));
    if (request.startsWith("/link"))
        QCOMPARE(events[1].data.value("url").toString(), QString("https://example.com/t/1"));
    // Stored in the history with the answer the user saw.
    QCOMPARE(sql(server, "SELECT answer FROM asks ORDER BY id DESC LIMIT 1"),
             request.startsWith("/link") ? "Follow the progress here: https://example.com/t/1" : answer);
}

void ServerApiTest::askRejectsBadRequests()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start());
    const std::string token = signIn(server, "ada@example.com", "pw-ada").toStdString();
    auto c = server.client();
    const struct {
        const char* body;
        std::string token;
        int status;
    } cases[] = {
        {R"({"text":"hi"})", "", 401},
        {R"({"text":"hi"})", std::string(64, 'a'), 401},
        {R"({"device":"mac"})", token, 400},
        {R"({"text":42})", token, 400},
        {R"({"text":"hi","selection":7})", token, 400},
        {"not json", token, 400},
    };
    for (const auto& k : cases) {
        const HttpReply r = httpRequest(*c, "POST", "/v1/ask", k.body, k.token);
        QCOMPARE(r.status, k.status);
        QVERIFY2(!r.error().isEmpty(), k.body);
    }
    QCOMPARE(httpRequest(*c, "POST", "/v1/ask", R"({"text":"hi"})", "").error(), QString("unauthorized"));
    // A null optional field counts as absent.
    QCOMPARE(httpRequest(*c, "POST", "/v1/ask", R"({"text":"hi","selection":null})", token).status, 200);
    QCOMPARE(sql(server, "SELECT COUNT(*) FROM asks"), QString("1"));
}

void ServerApiTest::askEventsAreFlushedAsProduced()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start());
    const QString token = signIn(server, "ada@example.com", "pw-ada");
    httplib::Client c(server.url().toStdString());
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstDelta{};
    std::string received;
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/ask";
    req.body = R"({"text":"/slow one two three four five six","device":"mac"})";
    req.set_header("Authorization", "Bearer " + token.toStdString());
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        received.append(data, size);
        if (firstDelta == std::chrono::steady_clock::duration{} &&
            received.find("event: delta") != std::string::npos)
            firstDelta = std::chrono::steady_clock::now() - start;
        return true;
    };
    httplib::Response res;
    httplib::Error err{};
    QVERIFY(c.send(req, res, err));
    const auto total = std::chrono::steady_clock::now() - start;
    // Eight words at 100 ms each: the first must arrive long before the last.
    QVERIFY(total >= std::chrono::milliseconds(700));
    QVERIFY2(firstDelta < total / 2, "the first delta waited for the rest of the answer");
    const auto events = parseEvents(QByteArray::fromStdString(received));
    QVERIFY(events.back().data.value("ms").toInt() >= 700);
}

void ServerApiTest::clientLeavingMidAnswerKeepsWhatWasSent()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start());
    const QString token = signIn(server, "ada@example.com", "pw-ada");
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", QUrl(server.url()).port());
    QVERIFY(socket.waitForConnected(5000));
    const QByteArray body = R"({"text":"/slow one two three four five six seven eight"})";
    socket.write("POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.toUtf8() +
                 "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                 "\r\n\r\n" + body);
    QByteArray received;
    while (!received.contains("You") && socket.waitForReadyRead(5000))
        received += socket.readAll();
    QVERIFY(received.contains("event: delta"));
    socket.abort();
    // The answer stops at the next write; what the client saw so far is in the history.
    QTRY_VERIFY_WITH_TIMEOUT(sql(server, "SELECT route FROM asks") == "local", 5000);
    const QString stored = sql(server, "SELECT answer FROM asks");
    QVERIFY2(stored.startsWith("You") && !stored.contains("eight"), qPrintable(stored));
    auto c = server.client();
    QCOMPARE(httpRequest(*c, "GET", "/v1/me", {}, token.toStdString()).status, 200);
}

void ServerApiTest::brokenHttpLeavesTheServerServing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("garbage") << QByteArray("\x16\x03\x01 not http at all\r\n\r\n");
    QTest::newRow("body cut short") << QByteArray(
        "POST /auth/login HTTP/1.1\r\nContent-Length: 500\r\n\r\n{\"email\"");
    QTest::newRow("bad chunk size") << QByteArray(
        "POST /auth/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
    QTest::newRow("header without end") << QByteArray("GET /v1/me HTTP/1.1\r\nAuthorization: Bearer ");
    QTest::newRow("huge header") << "GET /auth/config HTTP/1.1\r\nX-Pad: " + QByteArray(64 * 1024, 'a') +
            "\r\n\r\n";
}

void ServerApiTest::brokenHttpLeavesTheServerServing()
{
    QFETCH(QByteArray, bytes);
    static ServerProcess server;
    if (server.url().isEmpty())
        QVERIFY(server.start());
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", QUrl(server.url()).port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(bytes);
    socket.waitForBytesWritten(5000);
    socket.waitForReadyRead(300);
    const QByteArray reply = socket.readAll();
    if (!reply.isEmpty())
        QVERIFY2(reply.startsWith("HTTP/1.1 4"), reply.left(100).constData());
    socket.abort();
    auto c = server.client();
    QCOMPARE(httpRequest(*c, "GET", "/auth/config").status, 200);
}

void ServerApiTest::requestFramingAndHostAreChecked_data()
{
    QTest::addColumn<QByteArray>("head"); // the request up to its headers' end, without Content-Length
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    const QByteArray post =
        "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const QByteArray json = R"({"email":"ada@example.com","password":"guess"})";
    const QByteArray chunked = QByteArray::number(json.size(), 16) + "\r\n" + json + "\r\n0\r\n\r\n";
    QTest::newRow("chunked") << post + "Transfer-Encoding: chunked\r\n" << chunked << 401;
    QTest::newRow("a coding, not chunked") << post + "Transfer-Encoding: gzip\r\n" << json << 400;
    QTest::newRow("chunked, then another coding") << post + "Transfer-Encoding: chunked, gzip\r\n"
                                                  << chunked << 400;
    QTest::newRow("chunked twice") << post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
                                   << chunked << 400;
    QTest::newRow("a coding this server cannot undo") << post + "Transfer-Encoding: gzip, chunked\r\n"
                                                      << chunked << 501;
    QTest::newRow("HTTP/1.1 without Host") << QByteArray("GET /health HTTP/1.1\r\n") << QByteArray() << 400;
    QTest::newRow("HTTP/1.1 with two Hosts")
        << QByteArray("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n") << QByteArray()
        << 400;
    QTest::newRow("HTTP/1.1 with an empty Host")
        << QByteArray("GET /health HTTP/1.1\r\nHost:\r\n") << QByteArray() << 400;
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /health HTTP/1.0\r\n") << QByteArray() << 200;
    QTest::newRow("localhost") << QByteArray("GET /health HTTP/1.1\r\nHost: localhost:8787\r\n")
                               << QByteArray() << 200;
    QTest::newRow("an allowed name") << QByteArray("GET /health HTTP/1.1\r\nHost: tolvane.example\r\n")
                                     << QByteArray() << 200;
    QTest::newRow("the public URL's name")
        << QByteArray("GET /health HTTP/1.1\r\nHost: public.example:443\r\n") << QByteArray() << 200;
    // A page of attacker.example whose name now points at this computer.
    QTest::newRow("another name")
        << QByteArray("POST /auth/login HTTP/1.1\r\nHost: attacker.example:8787\r\nOrigin: "
                      "http://attacker.example:8787\r\nContent-Type: application/json\r\n")
        << json << 421;
}

void ServerApiTest::requestFramingAndHostAreChecked()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    static ServerProcess server;
    if (server.url().isEmpty()) {
        server.addUser("ada@example.com", "pw-ada");
        QVERIFY(
            server.start({"--allowed-hosts", "tolvane.example", "--public-url", "https://public.example"}));
    }
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", QUrl(server.url()).port());
    QVERIFY(socket.waitForConnected(5000));
    QByteArray request = head;
    if (!head.contains("Transfer-Encoding") && !body.isEmpty())
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    socket.write(request + "Connection: close\r\n\r\n" + body);
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        reply += socket.readAll();
    reply += socket.readAll();
    QVERIFY2(reply.startsWith("HTTP/1."), reply.left(100).constData());
    QCOMPARE(reply.mid(9, 3).toInt(), status);
    if (status == 421)
        QVERIFY2(reply.contains("does not answer to the name attacker.example"), reply.constData());
}

void ServerApiTest::dailyLimit()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    server.addUser("bob@example.com", "pw-bob");
    QVERIFY(server.start({"--daily-limit", "2"}));
    const QString ada = signIn(server, "ada@example.com", "pw-ada");
    const QString bob = signIn(server, "bob@example.com", "pw-bob");
    int status = 0;
    for (int i = 0; i < 2; ++i) {
        ask(server, ada, {{"text", "hi"}}, &status);
        QCOMPARE(status, 200);
    }
    auto c = server.client();
    const HttpReply over = httpRequest(*c, "POST", "/v1/ask", R"({"text":"hi"})", ada.toStdString());
    QCOMPARE(over.status, 402);
    QVERIFY(!over.error().isEmpty());
    ask(server, bob, {{"text", "hi"}}, &status);
    QCOMPARE(status, 200);
    QCOMPARE(sql(server, "SELECT COUNT(*) FROM asks"), QString("3"));
}

void ServerApiTest::storageQuotaRefusesAsksOnceUsedUp()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    server.addUser("bob@example.com", "pw-bob");
    QVERIFY(server.start({"--storage-quota", "1"}));
    const QString ada = signIn(server, "ada@example.com", "pw-ada");
    // The echo answer repeats the request: each of these asks keeps about 600 KB.
    const QJsonObject big{{"text", QString(300 * 1024, 'x')}};
    int status = 0;
    QCOMPARE(answerOf(ask(server, ada, big, &status)).size(), 300 * 1024 + 11);
    QCOMPARE(status, 200);
    ask(server, ada, big, &status);
    QCOMPARE(status, 200);
    auto c = server.client();
    const HttpReply full = httpRequest(*c, "POST", "/v1/ask", str({{"text", "one more"}}), ada.toStdString());
    QCOMPARE(full.status, 507);
    QVERIFY2(full.error().contains("(1 MB)"), full.body.constData());
    // Other accounts are not affected, and a restarted server reads the use from the store.
    QCOMPARE(httpRequest(*c, "POST", "/v1/ask", str({{"text", "hi"}}),
                         signIn(server, "bob@example.com", "pw-bob").toStdString())
                 .status,
             200);
    QVERIFY(server.restart({"--storage-quota", "1"}));
    auto again = server.client();
    QCOMPARE(httpRequest(*again, "POST", "/v1/ask", str({{"text", "one more"}}), ada.toStdString()).status,
             507);
    QCOMPARE(sql(server,
                 "SELECT COUNT(*) FROM asks WHERE user_id = (SELECT id FROM users WHERE email = "
                 "'ada@example.com')"),
             QString("2"));
}

void ServerApiTest::openAiResponderPassesDeltasOn()
{
    FakeUpstream upstream({200,
                           {completionChunk("Hel"), completionChunk("lo"), ": keep-alive\n\n",
                            completionChunk(" there"), "data: [DONE]\n\n"},
                           {}});
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start({"--responder", "openai", "--upstream", upstream.base(), "--model", "tiny-model"},
                         {"TOLVANE_UPSTREAM_KEY=sk-test-key-123"}));
    const QString token = signIn(server, "ada@example.com", "pw-ada");
    int status = 0;
    const auto events = ask(server, token,
                            {{"text", "make it formal"},
                             {"selection", "hey dude"},
                             {"before", "Dear team,"},
                             {"app", "Mail"},
                             {"copied", "Can you come?"},
                             {"device", "mac"}},
                            &status);
    QCOMPARE(status, 200);
    QCOMPARE(events.front().data, obj(R"({"route":"local","source":"tiny-model"})"));
    QStringList deltas;
    for (const auto& e : events)
        if (e.name == "delta")
            deltas << e.data.value("t").toString();
    QCOMPARE(deltas, (QStringList{"Hel", "lo", " there"}));
    QCOMPARE(events.back().name, QString("done"));

    const QJsonObject sent = upstream.request();
    QCOMPARE(sent.value("model").toString(), QString("tiny-model"));
    QCOMPARE(sent.value("stream"), QJsonValue(true));
    const QString prompt = sent.value("messages").toArray().last().toObject().value("content").toString();
    for (const char* part : {"make it formal", "hey dude", "Dear team,", "Mail", "Can you come?"})
        QVERIFY2(prompt.contains(part), part);
    QCOMPARE(upstream.auth(), std::string("Bearer sk-test-key-123"));
    QCOMPARE(sql(server, "SELECT answer FROM asks"), QString("Hello there"));

    // A refinement asks the model to rewrite the draft by the instruction.
    ask(server, token, {{"text", "t"}, {"draft", "First draft"}, {"adjust", "make it shorter"}});
    const QString refine =
        upstream.request().value("messages").toArray().last().toObject().value("content").toString();
    QVERIFY(refine.contains("First draft"));
    QVERIFY(refine.contains("make it shorter"));
    QVERIFY(!server.log().contains("sk-test-key-123"));
}

void ServerApiTest::openAiStreamShapes_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("error");
    const auto c = [](const char* t) { return QString::fromStdString(completionChunk(t)); };
    QTest::newRow("CR LF lines, no [DONE]")
        << QStringList{c("one").replace("\n", "\r\n"), c(" two")} << "one two"
        << "";
    QTest::newRow("last line without line feed") << QStringList{c("a"), c("b").trimmed()} << "ab"
                                                 << "";
    QTest::newRow("one split across writes")
        << QStringList{c("split").left(20), c("split").mid(20)} << "split"
        << "";
    QTest::newRow("not streamed at all")
        << QStringList{R"({"choices":[{"message":{"role":"assistant","content":"whole answer"}}]})"}
        << "whole answer"
        << "";
    QTest::newRow("error inside the stream")
        << QStringList{c("part"), "data: {\"error\":{\"message\":\"overloaded\"}}\n\n"} << "part"
        << "The language model failed: overloaded";
    QTest::newRow("nothing") << QStringList{"data: [DONE]\n\n"} << ""
                             << "The language model sent an empty answer.";
}

void ServerApiTest::openAiStreamShapes()
{
    QFETCH(QStringList, chunks);
    QFETCH(QString, answer);
    QFETCH(QString, error);
    FakeUpstream::Script script;
    for (const QString& chunk : chunks)
        script.chunks.push_back(chunk.toStdString());
    FakeUpstream upstream(script);
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start(
        {"--responder", "openai", "--upstream", upstream.base() + "/chat/completions", "--model", "m"}));
    const auto events = ask(server, signIn(server, "ada@example.com", "pw-ada"), {{"text", "hi"}});
    QCOMPARE(answerOf(events), answer);
    QString got;
    for (const auto& e : events)
        if (e.name == "error")
            got = e.data.value("message").toString();
    QCOMPARE(got, error);
    QCOMPARE(events.back().name, QString("done"));
}

void ServerApiTest::openAiFailuresBecomeErrorEvents_data()
{
    QTest::addColumn<QString>("reply"); // the upstream's exact bytes; "refused": nothing listens
    QTest::addColumn<int>("ending");    // RawUpstream::Ending
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("message"); // the error event's message starts so
    const QString head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    const QString part = head + QString::fromStdString(completionChunk("Half an"));
    const int close = int(RawUpstream::Ending::Close);
    const int reset = int(RawUpstream::Ending::Reset);
    const int hang = int(RawUpstream::Ending::Hang);
    QTest::newRow("refused") << "refused" << close << "" << "Could not reach the language model at ";
    const auto fixed = [](const char* status, const char* type, const QString& body) {
        return QString("HTTP/1.1 %1\r\nContent-Type: %2\r\nContent-Length: %3\r\n\r\n%4")
            .arg(status, type)
            .arg(body.toUtf8().size())
            .arg(body);
    };
    QTest::newRow("HTTP 500 with a message")
        << fixed("500 Internal Server Error", "application/json",
                 R"({"error":{"message":"model not loaded"}})")
        << close << "" << "The language model answered HTTP 500: model not loaded";
    QTest::newRow("closed without answering") << "" << close << "" << "The language model at ";
    QTest::newRow("reset without answering") << "" << reset << "" << "The language model at ";
    QTest::newRow("silent until the time-out") << "" << hang << "" << "The language model at ";
    QTest::newRow("reset mid-answer")
        << part << reset << "Half an" << "The language model stopped answering: ";
    QTest::newRow("silent mid-answer") << part << hang << "Half an"
                                       << "The language model stopped answering: the connection timed out";
    QTest::newRow("malformed stream") << head + "data: {\"choices\":[{\"delta\n\ndata: not json\n\n"
                                      << close << ""
                                      << "The language model sent an answer this server cannot read.";
    QTest::newRow("a page, not a stream")
        << fixed("200 OK", "text/html", "<html>Welcome!</html>") << close << ""
        << "The language model sent an answer this server cannot read.";
    QTest::newRow("empty answer") << head + "data: [DONE]\n\n"
                                  << close << ""
                                  << "The language model sent an empty answer.";
}

void ServerApiTest::openAiFailuresBecomeErrorEvents()
{
    QFETCH(QString, reply);
    QFETCH(int, ending);
    QFETCH(QString, answer);
    QFETCH(QString, message);
    std::unique_ptr<RawUpstream> upstream;
    QString base = "http://127.0.0.1:9/v1"; // the discard port: nothing listens there
    if (reply != "refused") {
        upstream = std::make_unique<RawUpstream>(reply.toStdString(), RawUpstream::Ending(ending));
        base = upstream->base();
    }
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start(
        {"--responder", "openai", "--upstream", base, "--model", "m", "--upstream-timeout", "1"}));
    const auto events = ask(server, signIn(server, "ada@example.com", "pw-ada"), {{"text", "hi"}});
    QVERIFY(events.size() >= 3);
    QCOMPARE(events.front().name, QString("route"));
    QCOMPARE(answerOf(events), answer);
    const SseEvent& error = events[events.size() - 2];
    QCOMPARE(error.name, QString("error"));
    QVERIFY2(error.data.value("message").toString().startsWith(message),
             qPrintable(error.data.value("message").toString()));
    QCOMPARE(events.back().name, QString("done"));
}

void ServerApiTest::loginAttemptsAreRateLimited()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    server.addUser("bob@example.com", "pw-bob");
    QVERIFY(server.start());
    auto c = server.client();
    auto login = [&](const char* email, const char* password) {
        return httpRequest(*c, "POST", "/auth/login", signInBody({{"email", email}, {"password", password}}));
    };
    for (int i = 0; i < 10; ++i)
        QCOMPARE(login("ada@example.com", "guess").status, 401);
    // The account is locked for a while, even for the right password ...
    const HttpReply locked = login("ada@example.com", "pw-ada");
    QCOMPARE(locked.status, 429);
    QVERIFY(locked.error().startsWith("Too many attempts"));
    // ... while other accounts still sign in, until the address itself runs out of guesses.
    QCOMPARE(login("bob@example.com", "pw-bob").status, 200);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(login("carol@example.com", "guess").status, 401);
    QCOMPARE(login("bob@example.com", "pw-bob").status, 429);
}

void ServerApiTest::guessesFromElsewhereDoNotLockTheOwnerOut()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start());
    const QByteArray wrong =
        QByteArray::fromStdString(signInBody({{"email", "ada@example.com"}, {"password", "guess"}}));
    for (int i = 0; i < 10; ++i)
        QCOMPARE(requestFrom(server, "127.0.0.2", "POST", "/auth/login", wrong).status, 401);
    QCOMPARE(requestFrom(server, "127.0.0.2", "POST", "/auth/login", wrong).status, 429);
    const QByteArray right =
        QByteArray::fromStdString(signInBody({{"email", "ada@example.com"}, {"password", "pw-ada"}}));
    const HttpReply owner = requestFrom(server, "127.0.0.3", "POST", "/auth/login", right);
    QCOMPARE(owner.status, 200);
    QVERIFY(!owner.json()->value("token").toString().isEmpty());
    // The account pages' form is throttled the same way.
    httplib::Client web(server.url().toStdString());
    QCOMPARE(
        web.Post("/login", "email=ada%40example.com&password=pw-ada", "application/x-www-form-urlencoded")
            ->status,
        303);
}

void ServerApiTest::forwardedAddressesCountOnlyFromTrustedProxies()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start({"--trusted-proxy", "127.0.0.1"}));
    auto c = server.client();
    auto login = [&](const char* password, const char* from) {
        return httpRequest(*c, "POST", "/auth/login",
                           signInBody({{"email", "ada@example.com"}, {"password", password}}), {},
                           {{"X-Forwarded-For", from}})
            .status;
    };
    // Behind the proxy, the guesser and the owner are told apart by the proxy's header.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(login("guess", "203.0.113.5"), 401);
    QCOMPARE(login("pw-ada", "203.0.113.5"), 429);
    QCOMPARE(login("pw-ada", "198.51.100.7"), 200);

    // A client talking directly cannot pick its address with the header.
    ServerProcess direct;
    direct.addUser("ada@example.com", "pw-ada");
    QVERIFY(direct.start());
    auto d = direct.client();
    for (int i = 0; i < 10; ++i)
        httpRequest(*d, "POST", "/auth/login",
                    signInBody({{"email", "ada@example.com"}, {"password", "guess"}}), {},
                    {{"X-Forwarded-For", "203.0.113." + std::to_string(i)}});
    QCOMPARE(httpRequest(*d, "POST", "/auth/login",
                         signInBody({{"email", "ada@example.com"}, {"password", "pw-ada"}}), {},
                         {{"X-Forwarded-For", "198.51.100.7"}})
                 .status,
             429);
}

void ServerApiTest::unwritableDatabaseIsRefusedAtStart_data()
{
    QTest::addColumn<bool>("fileWritable");
    QTest::addColumn<QString>("reason");
    QTest::newRow("read-only file") << false << "the file is not writable";
    QTest::newRow("read-only folder") << true << "is not writable";
}

void ServerApiTest::unwritableDatabaseIsRefusedAtStart()
{
    QFETCH(bool, fileWritable);
    QFETCH(QString, reason);
    if (ServerProcess::usesPostgres())
        QSKIP("a file store's case");
    // Root writes anything: the server runs as the unprivileged test user on files it does
    // not own, as a service account would.
    QTemporaryDir dir;
    const QString folder = dir.filePath("db");
    QVERIFY(QDir(dir.path()).mkdir("db"));
    const QString db = folder + "/server.db";
    {
        ServerProcess owner(db);
        QCOMPARE(ServerProcess::run({"invite", "--db", db}).exitCode, 0);
    }
    QFile::remove(db + "-wal");
    QFile::remove(db + "-shm");
    QFile::setPermissions(dir.path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);
    QFile::setPermissions(
        folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(db,
                          fileWritable
                              ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther
                              : QFile::ReadOwner | QFile::ReadOther);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(TOLVANE_SOURCE_DIR "/tests/support/as-unprivileged.sh"),
            {ServerProcess::binary(), "serve", "--db", db, "--listen", "127.0.0.1:0"});
    QVERIFY(p.waitForFinished(20000));
    if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 77)
        QSKIP(p.readAll().trimmed().constData());
    const QString out = QString::fromUtf8(p.readAll());
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(out.contains("cannot write the database " + db), qPrintable(out));
    QVERIFY2(out.contains(reason), qPrintable(out));
    QVERIFY2(!out.contains("listening"), qPrintable(out));
}

void ServerApiTest::historySearchDoesNotSlowOtherAccounts()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    server.addUser("bob@example.com", "pw-bob");
    QVERIFY(server.start());
    const QString bob = signIn(server, "bob@example.com", "pw-bob");
    // Ada has a long history; her searches run while Bob asks who he is.
    const QString rows = ServerProcess::usesPostgres()
        ? "INSERT INTO asks(user_id, created, day, request, answer) SELECT 1, i, '2020-01-01', "
          "'question number ' || i, 'a fairly long answer about topic ' || (i % 977) FROM generate_series(1, "
          "60000) i"
        : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
          "INSERT INTO asks(user_id, created, day, request, answer) SELECT 1, i, '2020-01-01', "
          "'question number ' || i, 'a fairly long answer about topic ' || (i % 977) FROM n";
    sql(server, rows);
    // Answered as the server would (the answer set afterwards), so the rows reach the index.
    sql(server, "UPDATE asks SET answer = answer || ' '");
    QCOMPARE(sql(server, "SELECT COUNT(*) FROM asks"), QString("60000"));
    httplib::Client web(server.url().toStdString());
    const auto login =
        web.Post("/login", "email=ada%40example.com&password=pw-ada", "application/x-www-form-urlencoded");
    QCOMPARE(login->status, 303);
    const std::string cookie =
        login->get_header_value("Set-Cookie").substr(0, login->get_header_value("Set-Cookie").find(';'));

    std::atomic<bool> stop{false};
    std::atomic<int> searches{0};
    std::vector<std::thread> searchers;
    for (int i = 0; i < 16; ++i)
        searchers.emplace_back([&, i] {
            httplib::Client c(server.url().toStdString());
            c.set_read_timeout(std::chrono::seconds(60));
            const char* terms[] = {"/app?q=topic", "/app?q=ic%2097", "/app?q=99", "/app?q=number%201"};
            while (!stop) {
                if (auto r = c.Get(terms[i % 4], {{"Cookie", cookie}}); r && r->status == 200)
                    ++searches;
            }
        });
    QTRY_VERIFY_WITH_TIMEOUT(searches >= 4, 60000);
    auto c = server.client();
    std::vector<double> ms;
    // Probe while the searches really overlap: at least 40 probes, and until more than one
    // round of searches has finished (a fast server answers 40 probes within one round).
    const auto probing = std::chrono::steady_clock::now();
    for (int i = 0;
         i < 40 || (searches <= 32 && std::chrono::steady_clock::now() - probing < std::chrono::seconds(5));
         ++i) {
        const auto start = std::chrono::steady_clock::now();
        QCOMPARE(httpRequest(*c, "GET", "/v1/me", {}, bob.toStdString()).status, 200);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        QThread::msleep(10);
    }
    QTRY_VERIFY_WITH_TIMEOUT(searches >= 16, 60000); // every searcher was busy meanwhile
    stop = true;
    for (auto& t : searchers)
        t.join();
    std::sort(ms.begin(), ms.end());
    qInfo("%d searches ran; GET /v1/me meanwhile: median %.1f ms, slowest %.1f ms", searches.load(),
          ms[ms.size() / 2], ms.back());
    // Waiting behind a search would cost its whole run; a slow machine still stays far below.
    QVERIFY2(ms[ms.size() / 2] < 100 && ms.back() < 1000, qPrintable(QString::number(ms.back())));
}

void ServerApiTest::codeMailsAndPairingGuessesAreRateLimited()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start({"--outbox", server.outbox()}));
    auto c = server.client();
    for (int i = 0; i < 5; ++i)
        QCOMPARE(httpRequest(*c, "POST", "/auth/code", signInBody({{"email", "ada@example.com"}})).status,
                 200);
    const HttpReply mailed =
        httpRequest(*c, "POST", "/auth/code", signInBody({{"email", "ada@example.com"}}));
    QCOMPARE(mailed.status, 429);
    QCOMPARE(QDir(server.outbox()).entryList({"*.eml"}).size(), 5);

    const QString token = signIn(server, "ada@example.com", "pw-ada");
    const QString code =
        httpRequest(*c, "POST", "/v1/pairing", {}, token.toStdString()).json()->value("code").toString();
    for (int i = 0; i < 20; ++i)
        QCOMPARE(httpRequest(*c, "POST", "/auth/pair", signInBody({{"code", "WRONG" + QString::number(i)}}))
                     .status,
                 400);
    // Guessing stops even for the one right code, and the right code survives the lock-out.
    QCOMPARE(httpRequest(*c, "POST", "/auth/pair", signInBody({{"code", code}})).status, 429);
    QCOMPARE(sql(server, "SELECT used FROM pairing_codes"), QString("0"));
}

void ServerApiTest::throttlesHoldUnderBursts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("checkedStatus");
    QTest::addColumn<int>("least");
    QTest::addColumn<int>("most");
    QTest::newRow("sign-in, many accounts, one address") << "login-accounts" << 401 << 20 << 20;
    QTest::newRow("sign-in, one account, one address") << "login-one" << 401 << 10 << 10;
    // The per-account delay (a second after the free failures, then more) may let one
    // more through at each second boundary the burst straddles.
    QTest::newRow("sign-in, one account, many addresses") << "login-spread" << 401 << 20 << 23;
    QTest::newRow("sign-in form, many accounts") << "form" << 401 << 20 << 20;
    QTest::newRow("pairing codes") << "pair" << 400 << 20 << 20;
    QTest::newRow("code e-mails to unknown addresses") << "code-unknown" << 403 << 20 << 20;
    QTest::newRow("code e-mails to one address") << "code-one" << 200 << 5 << 5;
}

void ServerApiTest::throttlesHoldUnderBursts()
{
    QFETCH(QString, kind);
    QFETCH(int, checkedStatus);
    QFETCH(int, least);
    QFETCH(int, most);
    constexpr int kBurst = 300;
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start({"--outbox", server.outbox(), "--trusted-proxy", "127.0.0.1"}));
    const std::vector<int> statuses = burst({&server}, guesses(kind, kBurst));
    const auto checked = std::count(statuses.begin(), statuses.end(), checkedStatus);
    const auto refused = std::count(statuses.begin(), statuses.end(), 429);
    qInfo("%s: %d of %d checked, %d refused with 429", qPrintable(kind), int(checked), kBurst, int(refused));
    QVERIFY2(checked >= least && checked <= most, qPrintable(QString::number(checked)));
    QCOMPARE(checked + refused, kBurst);
}

void ServerApiTest::dataSurvivesRestart()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start());
    const QString token = signIn(server, "ada@example.com", "pw-ada");
    ask(server, token, {{"text", "remember me"}});
    auto c = server.client();
    const QString code =
        httpRequest(*c, "POST", "/v1/pairing", {}, token.toStdString()).json()->value("code").toString();
    server.stop();

    QVERIFY(server.start());
    auto c2 = server.client();
    QCOMPARE(httpRequest(*c2, "GET", "/v1/me", {}, token.toStdString()).status, 200);
    QCOMPARE(httpRequest(*c2, "POST", "/auth/pair", signInBody({{"code", code}})).status, 200);
    QCOMPARE(sql(server, "SELECT request FROM asks"), QString("remember me"));
    if (!ServerProcess::usesPostgres())
        QCOMPARE(sql(server, "PRAGMA journal_mode"), QString("wal"));
}

void ServerApiTest::https()
{
    ServerProcess server;
    const QString cert = server.dir() + "/cert.pem";
    const QString key = server.dir() + "/key.pem";
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    QVERIFY(openssl.waitForFinished(60000));
    QCOMPARE(openssl.exitCode(), 0);
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY2(server.start({"--cert", cert, "--key", key}), server.log().constData());
    QVERIFY(server.url().startsWith("https://127.0.0.1:"));
    server.setCaFile(cert);
    auto c = server.client();
    QCOMPARE(httpRequest(*c, "GET", "/auth/config").status, 200);
    const HttpReply login = httpRequest(*c, "POST", "/auth/login",
                                        signInBody({{"email", "ada@example.com"}, {"password", "pw-ada"}}));
    QCOMPARE(login.status, 200);
    const auto events = ask(server, login.json()->value("token").toString(), {{"text", "over tls"}});
    QCOMPARE(answerOf(events), QString("You asked: over tls"));

    // An unverified client is refused; a plain-HTTP request gets no answer.
    httplib::Client untrusted(server.url().toStdString());
    QCOMPARE(httpRequest(untrusted, "GET", "/auth/config").status, 0);
    httplib::Client plain(QString(server.url()).replace("https:", "http:").toStdString());
    QVERIFY(httpRequest(plain, "GET", "/auth/config").status != 200);

    httplib::Client web(server.url().toStdString());
    web.set_ca_cert_path(cert.toStdString());
    auto res =
        web.Post("/login", "email=ada%40example.com&password=pw-ada", "application/x-www-form-urlencoded");
    QVERIFY(res);
    QVERIFY(QString::fromStdString(res->get_header_value("Set-Cookie")).contains("; Secure"));
    QCOMPARE(res->get_header_value("Strict-Transport-Security"), std::string("max-age=31536000"));
    // Over plain HTTP the header would mean nothing and is not sent.
    ServerProcess plainServer;
    QVERIFY(plainServer.start());
    auto p = plainServer.client();
    QVERIFY(!p->Get("/health")->has_header("Strict-Transport-Security"));
}

void ServerApiTest::webPages()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada", {"--plan", "pro"});
    QVERIFY(server.start());
    const QString token = signIn(server, "ada@example.com", "pw-ada");
    ask(server, token, {{"text", "<script>alert(1)</script>"}});
    ask(server, token, {{"text", "find the needle"}});

    httplib::Client web(server.url().toStdString());
    auto res = web.Get("/app");
    QCOMPARE(res->status, 303);
    QCOMPARE(res->get_header_value("Location"), std::string("login"));

    res = web.Post("/login", "email=ada%40example.com&password=wrong", "application/x-www-form-urlencoded");
    QCOMPARE(res->status, 401);
    QVERIFY(res->body.find("Wrong e-mail or password.") != std::string::npos);

    res = web.Post("/login", "email=ada%40example.com&password=pw-ada", "application/x-www-form-urlencoded");
    QCOMPARE(res->status, 303);
    const QString setCookie = QString::fromStdString(res->get_header_value("Set-Cookie"));
    QVERIFY(setCookie.contains("HttpOnly"));
    QVERIFY(setCookie.contains("SameSite=Strict"));
    const std::string cookie = setCookie.section(';', 0, 0).toStdString();
    const httplib::Headers withCookie{{"Cookie", cookie}};

    res = web.Get("/app", withCookie);
    QCOMPARE(res->status, 200);
    const QString html = QString::fromStdString(res->body);
    QVERIFY(html.contains("ada@example.com"));
    QVERIFY(html.contains(">pro<"));
    QVERIFY(html.contains("Test machine"));
    QVERIFY(html.contains("id=\"history\""));
    QVERIFY(html.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
    QVERIFY(!html.contains("<script>"));
    QVERIFY(html.indexOf("find the needle") < html.indexOf("&lt;script&gt;")); // newest first
    QVERIFY(!html.contains("http://") && !html.contains("https://"));          // no external assets

    res = web.Get("/app?q=needle", withCookie);
    QVERIFY(res->body.find("find the needle") != std::string::npos);
    QVERIFY(res->body.find("alert(1)") == std::string::npos);

    // Revoking needs the form's token; a cross-site post without it is refused.
    const qint64 deviceId = sql(server, "SELECT id FROM devices").toLongLong();
    const std::string revoke = "/app/devices/" + std::to_string(deviceId) + "/revoke";
    res = web.Post(revoke, withCookie, "csrf=forged", "application/x-www-form-urlencoded");
    QCOMPARE(res->status, 403);
    auto c = server.client();
    QCOMPARE(httpRequest(*c, "GET", "/v1/me", {}, token.toStdString()).status, 200);
    const QString csrf = QRegularExpression("name=\"csrf\" value=\"([0-9a-f]+)\"").match(html).captured(1);
    QVERIFY(!csrf.isEmpty());
    res = web.Post(revoke, withCookie, "csrf=" + csrf.toStdString(), "application/x-www-form-urlencoded");
    QCOMPARE(res->status, 303);
    QCOMPARE(httpRequest(*c, "GET", "/v1/me", {}, token.toStdString()).status, 401);

    res = web.Post("/logout", withCookie, "csrf=" + csrf.toStdString(), "application/x-www-form-urlencoded");
    QCOMPARE(res->status, 303);
    QCOMPARE(web.Get("/app", withCookie)->status, 303);
}

void ServerApiTest::secretsStayOutOfTheLog()
{
    ServerProcess server;
    server.addUser("ada@example.com", "hunter2-password");
    QVERIFY(server.start({"--outbox", server.outbox()}));
    const QString token = signIn(server, "ada@example.com", "hunter2-password");
    auto c = server.client();
    httpRequest(*c, "POST", "/auth/login",
                signInBody({{"email", "ada@example.com"}, {"password", "wrong-secret"}}));
    const QString pairing =
        httpRequest(*c, "POST", "/v1/pairing", {}, token.toStdString()).json()->value("code").toString();
    httpRequest(*c, "GET", "/pair?code=" + pairing.toStdString());
    httpRequest(*c, "POST", "/auth/code", signInBody({{"email", "ada@example.com"}}));
    const QString code = server.latestCode("ada@example.com");
    httpRequest(*c, "POST", "/auth/code/verify", signInBody({{"email", "ada@example.com"}, {"code", code}}));
    server.stop();
    const QByteArray log = server.log() + server.output();
    QVERIFY(log.contains("POST /auth/login 200"));
    for (const QString& secret : {QString("hunter2-password"), QString("wrong-secret"), token, pairing, code})
        QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret));
}

void ServerApiTest::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("no command") << QStringList{} << 2 << "usage:";
    QTest::newRow("unknown command") << QStringList{"launch"} << 2 << "unknown command";
    QTest::newRow("serve without db") << QStringList{"serve"} << 2 << "--db FILE is required";
    QTest::newRow("bad listen") << QStringList{"serve", "--db", "DB", "--listen", "localhost:http"} << 2
                                << "--listen";
    QTest::newRow("bad responder") << QStringList{"serve", "--db", "DB", "--responder", "magic"} << 2
                                   << "--responder";
    QTest::newRow("openai without upstream")
        << QStringList{"serve", "--db", "DB", "--responder", "openai"} << 2 << "--upstream";
    QTest::newRow("key as a flag") << QStringList{"serve", "--db", "DB", "--upstream-key", "sk"} << 2
                                   << "unknown option --upstream-key";
    QTest::newRow("negative limit") << QStringList{"serve", "--db", "DB", "--daily-limit", "-1"} << 2
                                    << "--daily-limit";
    QTest::newRow("cert without key")
        << QStringList{"serve", "--db", "DB", "--cert", "c.pem"} << 2 << "--cert";
    QTest::newRow("bad e-mail") << QStringList{"user", "add", "--db", "DB", "not-an-address"} << 1
                                << "not a valid";
    QTest::newRow("database in a missing folder")
        << QStringList{"invite", "--db", "/nonexistent/dir/x.db"} << 1 << "cannot open database";
}

void ServerApiTest::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, message);
    QTemporaryDir dir;
    args.replaceInStrings(QRegularExpression("^DB$"), dir.filePath("x.db"));
    const auto r = ServerProcess::run(args, "pw\n");
    QCOMPARE(r.exitCode, status);
    QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
}

void ServerApiTest::invites()
{
    ServerProcess server;
    const auto first = ServerProcess::run({"invite", "--db", server.dbPath()});
    const auto second = ServerProcess::run({"invite", "--db", server.dbPath()});
    QCOMPARE(first.exitCode, 0);
    const QRegularExpression form(
        "^VOR-[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{4}-[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{4}\n$");
    QVERIFY(form.match(QString::fromUtf8(first.out)).hasMatch());
    QVERIFY(first.out != second.out);

    // A social sign-up consumes the invite; the ticket would come from the identity provider.
    QCOMPARE(server.addUser("ada@example.com", "pw").exitCode, 0);
    QCOMPARE(server.addUser("ada@example.com", "pw2").exitCode, 1);
    QVERIFY(server.start());
    sql(server,
        "INSERT INTO social_tickets VALUES('" +
            QCryptographicHash::hash("ticket-1", QCryptographicHash::Sha256).toHex() +
            "', 'new@example.com', 0, strftime('%s','now') + 600)");
    auto c = server.client();
    const QString invite = QString::fromUtf8(first.out).trimmed();
    QCOMPARE(httpRequest(*c, "POST", "/auth/social/complete",
                         signInBody({{"ticket", "ticket-1"}, {"invite", "VOR-WRONG-CODE"}}))
                 .status,
             400);
    const HttpReply ok = httpRequest(*c, "POST", "/auth/social/complete",
                                     signInBody({{"ticket", "ticket-1"}, {"invite", invite}}));
    QCOMPARE(ok.status, 200);
    QCOMPARE(ok.json()->value("user").toObject().value("email").toString(), QString("new@example.com"));
    QCOMPARE(sql(server, "SELECT COUNT(*) FROM invites WHERE used_at IS NOT NULL"), QString("1"));
}

void ServerApiTest::demoCommand()
{
    ServerProcess server;
    QVERIFY(server.start({}, {"TOLVANE_DEMO_PASSWORD="}, "demo"));
    const QString out = QString::fromUtf8(server.output());
    QVERIFY2(out.contains("tolvane --signin " + server.url() + " demo@tolvane.local"), qPrintable(out));
    const QString passwordFile = server.demoBase() + ".demo-password";
    QFile f(passwordFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString password = QString::fromUtf8(f.readAll());
    QVERIFY(password.size() >= 16);
    QVERIFY(!out.contains(password));
    struct stat st{};
    QCOMPARE(::stat(passwordFile.toLocal8Bit().constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
    QVERIFY(!signIn(server, "demo@tolvane.local", password).isEmpty());

    // A second start keeps the same account and password.
    server.stop();
    QVERIFY(server.start({}, {"TOLVANE_DEMO_PASSWORD="}, "demo"));
    QVERIFY(!signIn(server, "demo@tolvane.local", password).isEmpty());
}

void ServerApiTest::demoCreatesTheDatabaseFolder()
{
    if (ServerProcess::usesPostgres())
        QSKIP("the folder belongs to an SQLite file");
    QTemporaryDir dir;
    const QString db = dir.filePath("new/nested/demo.db");
    QProcess demo;
    demo.start(ServerProcess::binary(), {"demo", "--db", db, "--listen", "127.0.0.1:0"});
    QVERIFY(demo.waitForStarted());
    QByteArray out;
    QDeadlineTimer deadline(15000);
    while (!out.contains("listening on") && !deadline.hasExpired() && demo.state() == QProcess::Running) {
        demo.waitForReadyRead(100);
        out += demo.readAllStandardOutput();
    }
    demo.terminate();
    demo.waitForFinished(5000);
    QVERIFY2(out.contains("listening on"), (out + demo.readAllStandardError()).constData());
    QVERIFY(QFile::exists(db));
    struct stat st{};
    QCOMPARE(::stat(QFile::encodeName(dir.filePath("new/nested")).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
}

// The sign-in form carries a token that must match its cookie (double submit), and every
// state-changing form is refused when the browser says it comes from another site.
void ServerApiTest::crossSiteFormsAreRefused()
{
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start());
    const std::string self = server.url().toStdString();
    httplib::Client web(self);

    auto form = web.Get("/login");
    QCOMPARE(form->status, 200);
    const std::string setCookie = form->get_header_value("Set-Cookie");
    QVERIFY2(setCookie.find("tolvane_login=") == 0, setCookie.c_str());
    QVERIFY(setCookie.find("SameSite=Strict") != std::string::npos);
    const std::string loginCookie = setCookie.substr(0, setCookie.find(';'));
    const std::string token = loginCookie.substr(loginCookie.find('=') + 1);
    QVERIFY(form->body.find("name=\"csrf\" value=\"" + token + "\"") != std::string::npos);

    // A token the client chose (a cookie planted by a neighbouring site) is never adopted.
    const std::string planted = std::string(64, 'b');
    for (const std::string& chosen : {planted, planted + "." + std::string(64, 'c'), token.substr(0, 64)}) {
        auto again = web.Get("/login", {{"Cookie", "tolvane_login=" + chosen}});
        const std::string fresh = again->get_header_value("Set-Cookie");
        QVERIFY2(fresh.find("tolvane_login=" + chosen + ";") == std::string::npos, fresh.c_str());
        QVERIFY(again->body.find("value=\"" + chosen + "\"") == std::string::npos);
    }
    // This server's own token is kept, so two open tabs both still work.
    QVERIFY(web.Get("/login", {{"Cookie", loginCookie}})
                ->get_header_value("Set-Cookie")
                .find(loginCookie + ";") == 0);

    const std::string fields = "email=ada%40example.com&password=pw-ada";
    const struct {
        const char* name;
        httplib::Headers headers;
        std::string body;
        int status;
    } cases[] = {
        {"another site's page, with a stolen token",
         {{"Origin", "http://evil.example"}, {"Cookie", loginCookie}},
         fields + "&csrf=" + token,
         403},
        {"another site, no origin but the fetch metadata", {{"Sec-Fetch-Site", "cross-site"}}, fields, 403},
        {"another site, by its referrer", {{"Referer", "http://evil.example/page"}}, fields, 403},
        {"a sandboxed page", {{"Origin", "null"}}, fields, 403},
        {"this site without the form's token", {{"Origin", self}}, fields, 403},
        {"this site with a token that is not the cookie's",
         {{"Origin", self}, {"Cookie", loginCookie}},
         fields + "&csrf=" + std::string(64, 'a'),
         403},
        {"this site with a token the client chose",
         {{"Origin", self}, {"Cookie", "tolvane_login=" + planted}},
         fields + "&csrf=" + planted,
         403},
        {"this site's form", {{"Origin", self}, {"Cookie", loginCookie}}, fields + "&csrf=" + token, 303},
        {"this site's form, by its referrer",
         {{"Referer", self + "/login"}, {"Cookie", loginCookie}, {"Sec-Fetch-Site", "same-origin"}},
         fields + "&csrf=" + token,
         303},
    };
    for (const auto& k : cases) {
        auto res = web.Post("/login", k.headers, k.body, "application/x-www-form-urlencoded");
        QVERIFY2(res, k.name);
        QVERIFY2(res->status == k.status, k.name);
        const std::string cookie = res->get_header_value("Set-Cookie");
        QVERIFY2((cookie.find("tolvane_session=") != std::string::npos) == (k.status == 303), k.name);
    }

    // The signed-in pages' forms are checked the same way, before their own token.
    auto login = web.Post("/login", {{"Origin", self}, {"Cookie", loginCookie}}, fields + "&csrf=" + token,
                          "application/x-www-form-urlencoded");
    const std::string session =
        login->get_header_value("Set-Cookie").substr(0, login->get_header_value("Set-Cookie").find(';'));
    auto app = web.Get("/app", {{"Cookie", session}});
    const QString csrf = QRegularExpression("name=\"csrf\" value=\"([0-9a-f]+)\"")
                             .match(QString::fromStdString(app->body))
                             .captured(1);
    auto logout = web.Post("/logout", {{"Cookie", session}, {"Origin", "https://evil.example"}},
                           "csrf=" + csrf.toStdString(), "application/x-www-form-urlencoded");
    QCOMPARE(logout->status, 403);
    QCOMPARE(web.Get("/app", {{"Cookie", session}})->status, 200);
    // The JSON API as well: a page elsewhere cannot post a sign-in to it.
    auto c = server.client();
    const HttpReply api = httpRequest(*c, "POST", "/auth/login",
                                      signInBody({{"email", "ada@example.com"}, {"password", "pw-ada"}}), {},
                                      {{"Origin", "http://evil.example"}});
    QCOMPARE(api.status, 403);
    QVERIFY(!api.body.contains("token"));
}

void ServerApiTest::rawControlCharactersInJsonAreRefused_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    const QString notJson = "The request body must be a JSON object.";
    QTest::newRow("NUL inside a string") << QByteArray("{\"text\":\"a\0b\"}", 14) << 400 << notJson;
    QTest::newRow("line feed inside a string") << QByteArray("{\"text\":\"a\nb\"}") << 400 << notJson;
    QTest::newRow("escape character inside a string")
        << QByteArray("{\"text\":\"\x1b[2J\"}") << 400 << notJson;
    QTest::newRow("unit separator inside a string") << QByteArray("{\"text\":\"a\x1f\"}") << 400 << notJson;
    QTest::newRow("NUL between tokens") << QByteArray("{\"text\":\"ab\"\0}", 14) << 400 << notJson;
    QTest::newRow("escaped forms are fine") << QByteArray(R"({"text":"a\u0000b\n\"c\\"})") << 200 << notJson;
    // Another reader of the same bytes may take the first "text" where this server took the last.
    QTest::newRow("a field named twice")
        << QByteArray(R"({"text":"one","text":"two"})") << 400 << "The request body names a field twice.";
    QTest::newRow("white space between tokens is fine")
        << QByteArray("{\r\n\t\"text\" : \"ab\"\n}") << 200 << notJson;
}

void ServerApiTest::rawControlCharactersInJsonAreRefused()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, error);
    static ServerProcess server;
    static QString token;
    if (server.url().isEmpty()) {
        server.addUser("ada@example.com", "pw-ada");
        QVERIFY(server.start());
        token = signIn(server, "ada@example.com", "pw-ada");
    }
    auto c = server.client();
    const HttpReply r = httpRequest(*c, "POST", "/v1/ask", body.toStdString(), token.toStdString());
    QCOMPARE(r.status, status);
    if (status == 400)
        QCOMPARE(r.error(), error);
}

void ServerApiTest::requestPathIsEscapedInTheLog()
{
    ServerProcess server;
    QVERIFY(server.start());
    auto c = server.client();
    QCOMPARE(httpRequest(*c, "GET", "/x%0aGET%20/forged%20200%1b%5b31m%c3%a9%5c").status, 404);
    QCOMPARE(httpRequest(*c, "GET", "/auth/config").status, 200);
    // Read while the server runs: the line is written once the answer is sent.
    const QByteArray line = "GET /x\\x0aGET\\x20/forged\\x20200\\x1b[31m\\xc3\\xa9\\x5c 404 127.0.0.1\n";
    QTRY_VERIFY_WITH_TIMEOUT(server.log().contains(line), 10000);
    const QByteArray log = server.log();
    QVERIFY(!log.contains('\x1b'));
    QVERIFY(!log.contains("\nGET /forged"));
    for (const char c : log)
        QVERIFY(static_cast<unsigned char>(c) < 0x80);
}

void ServerApiTest::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("expected");
    QTest::newRow("--version") << QStringList{"--version"} << "tolvane-server " TOLVANE_VERSION "\n";
    QTest::newRow("--help") << QStringList{"--help"} << "Every command takes --help.";
    QTest::newRow("serve --help") << QStringList{"serve", "--help"} << "--max-connections N";
    QTest::newRow("serve --help with other options")
        << QStringList{"serve", "--db", "/nonexistent/x.db", "--help"} << "usage: tolvane-server serve";
    QTest::newRow("demo --help") << QStringList{"demo", "--help"} << "demo@tolvane.local";
    QTest::newRow("user add --help") << QStringList{"user", "add", "--help"} << "standard input";
    QTest::newRow("invite --help") << QStringList{"invite", "--help"} << "usage: tolvane-server invite";
    QTest::newRow("migrate --help") << QStringList{"migrate", "--help"} << "--from FILE";
}

void ServerApiTest::helpAndVersion()
{
    QFETCH(QStringList, args);
    QFETCH(QString, expected);
    const auto r = ServerProcess::run(args);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains(expected.toUtf8()), r.out.constData());
    QVERIFY2(r.err.isEmpty(), r.err.constData());
}

QTEST_GUILESS_MAIN(ServerApiTest)
#include "tst_server_api.moc"
