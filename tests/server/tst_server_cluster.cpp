// SPDX-License-Identifier: MIT
// Several tolvane-server instances on one PostgreSQL database, as behind a load balancer,
// and the copy of an SQLite store into PostgreSQL.
#include "tests/server/server_process.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

std::string str(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

HttpReply get(const ServerProcess& server, const std::string& path, const QString& token = {})
{
    auto c = server.client();
    return httpRequest(*c, "GET", path, {}, token.toStdString());
}

HttpReply post(const ServerProcess& server, const std::string& path, const std::string& body,
               const QString& token = {})
{
    auto c = server.client();
    return httpRequest(*c, "POST", path, body, token.toStdString());
}

QString signIn(const ServerProcess& server, const QString& email, const QString& password,
               int* status = nullptr)
{
    const HttpReply r = post(server, "/auth/login", signInBody({{"email", email}, {"password", password}}));
    if (status)
        *status = r.status;
    return r.status == 200 ? r.json()->value("token").toString() : QString();
}

QString answerOf(const HttpReply& reply)
{
    QString text;
    for (const auto& e : parseEvents(reply.body))
        if (e.name == "delta")
            text += e.data.value("t").toString();
    return text;
}

// Starts two instances (b made on a's database) with ada@example.com in the store.
bool startBoth(ServerProcess& a, ServerProcess& b, const QStringList& options = {})
{
    a.addUser("ada@example.com", "pw-ada");
    return a.start(options) && b.start(options);
}

// Stops and joins client threads however the test ends.
struct Clients {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    ~Clients() { join(); }
    void join()
    {
        stop = true;
        for (auto& t : threads)
            if (t.joinable())
                t.join();
    }
};

} // namespace

class ServerClusterTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void instancesShareAccountsDevicesAndCodes();
    void loginThrottleCountsOnEveryInstance();
    void throttlesHoldUnderBurstsOnTwoInstances_data();
    void throttlesHoldUnderBurstsOnTwoInstances();
    void dailyLimitHoldsAcrossInstances();
    void databasePasswordStaysOutOfTheLog();
    void dataSurvivesRestartOfBoth();
    void databaseGoingAwayGives503AndRecovers();
    void noRequestFailsAfterTheDatabaseRestarts();
    void migrateCopiesAFilledSqliteStore();
};

void ServerClusterTest::initTestCase()
{
    qputenv("TOLVANE_TEST_STORE", "postgres");
    QString error;
    QVERIFY2(PgCluster::shared(&error), qPrintable(error));
}

void ServerClusterTest::instancesShareAccountsDevicesAndCodes()
{
    ServerProcess a;
    ServerProcess b(a.dbPath());
    QCOMPARE(a.addUser("ada@example.com", "pw-ada").exitCode, 0);
    QVERIFY2(a.start(), a.log().constData());
    QVERIFY2(b.start(), b.log().constData());

    // Signed in on A; asks and `me` on B.
    const QString token = signIn(a, "ada@example.com", "pw-ada");
    QVERIFY(!token.isEmpty());
    QCOMPARE(get(b, "/v1/me", token).json()->value("user").toObject().value("email").toString(),
             QString("ada@example.com"));
    const HttpReply asked = post(b, "/v1/ask", str({{"text", "hello from B"}}), token);
    QCOMPARE(asked.status, 200);
    QVERIFY(answerOf(asked).contains("hello from B"));
    QCOMPARE(a.sql("SELECT request FROM asks"), QString("hello from B"));

    // A pairing code made on A is redeemed once on B, then refused on A.
    const QString code = post(a, "/v1/pairing", {}, token).json()->value("code").toString();
    QCOMPARE(post(b, "/auth/pair", signInBody({{"code", code}})).status, 200);
    QCOMPARE(post(a, "/auth/pair", signInBody({{"code", code}})).status, 400);

    // A device revoked on B is refused on A at once.
    const QString second = signIn(a, "ada@example.com", "pw-ada");
    const qint64 secondId = get(a, "/v1/devices", second).json()->value("current").toInteger();
    auto c = b.client();
    QCOMPARE(
        httpRequest(*c, "DELETE", "/v1/devices/" + std::to_string(secondId), {}, token.toStdString()).status,
        200);
    QCOMPARE(get(a, "/v1/me", second).status, 401);
    QCOMPARE(get(a, "/v1/me", token).status, 200);
}

void ServerClusterTest::loginThrottleCountsOnEveryInstance()
{
    ServerProcess a;
    ServerProcess b(a.dbPath());
    a.addUser("ada@example.com", "pw-ada");
    QVERIFY(a.start());
    QVERIFY(b.start());
    int status = 0;
    for (int i = 0; i < 10; ++i) {
        signIn(i % 2 ? a : b, "ada@example.com", "guess", &status);
        QCOMPARE(status, 401);
    }
    // Ten failures spread over both instances stop this address on either of them.
    signIn(a, "ada@example.com", "pw-ada", &status);
    QCOMPARE(status, 429);
    signIn(b, "ada@example.com", "pw-ada", &status);
    QCOMPARE(status, 429);
}

void ServerClusterTest::throttlesHoldUnderBurstsOnTwoInstances_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("checkedStatus");
    QTest::addColumn<int>("least");
    QTest::addColumn<int>("most");
    QTest::newRow("sign-in, many accounts, one address") << "login-accounts" << 401 << 20 << 20;
    QTest::newRow("sign-in, one account, many addresses") << "login-spread" << 401 << 20 << 23;
    QTest::newRow("pairing codes") << "pair" << 400 << 20 << 20;
    QTest::newRow("code e-mails to unknown addresses") << "code-unknown" << 403 << 20 << 20;
}

void ServerClusterTest::throttlesHoldUnderBurstsOnTwoInstances()
{
    QFETCH(QString, kind);
    QFETCH(int, checkedStatus);
    QFETCH(int, least);
    QFETCH(int, most);
    constexpr int kBurst = 300;
    ServerProcess a;
    ServerProcess b(a.dbPath());
    QVERIFY(startBoth(a, b, {"--outbox", a.outbox(), "--trusted-proxy", "127.0.0.1"}));
    const std::vector<int> statuses = burst({&a, &b}, guesses(kind, kBurst));
    const auto checked = std::count(statuses.begin(), statuses.end(), checkedStatus);
    const auto refused = std::count(statuses.begin(), statuses.end(), 429);
    qInfo("%s on two instances: %d of %d checked, %d refused with 429", qPrintable(kind), int(checked),
          kBurst, int(refused));
    QVERIFY2(checked >= least && checked <= most, qPrintable(QString::number(checked)));
    QCOMPARE(checked + refused, kBurst);
}

void ServerClusterTest::dailyLimitHoldsAcrossInstances()
{
    ServerProcess a;
    ServerProcess b(a.dbPath());
    a.addUser("ada@example.com", "pw-ada");
    QVERIFY(a.start({"--daily-limit", "5"}));
    QVERIFY(b.start({"--daily-limit", "5"}));
    const QString token = signIn(a, "ada@example.com", "pw-ada");
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            const int status = post(i % 2 ? a : b, "/v1/ask", str({{"text", "one of many"}}), token).status;
            if (status == 200)
                ++answered;
            else if (status == 402)
                ++refused;
        });
    for (auto& t : threads)
        t.join();
    QCOMPARE(answered.load(), 5);
    QCOMPARE(refused.load(), 11);
    QCOMPARE(a.sql("SELECT COUNT(*) FROM asks"), QString("5"));
}

void ServerClusterTest::databasePasswordStaysOutOfTheLog()
{
    ServerProcess a;
    const QString password = qEnvironmentVariable("PGPASSWORD");
    QVERIFY(!password.isEmpty());
    // The password in the URI instead of PGPASSWORD works, and is never printed.
    QString withPassword = a.dbPath();
    withPassword.replace("postgresql://tolvane@", "postgresql://tolvane:" + password + "@");
    ServerProcess b(withPassword);
    QVERIFY2(b.start({}, {"PGPASSWORD="}), b.log().constData());
    QCOMPARE(get(b, "/auth/config").status, 200);
    b.stop();
    QVERIFY(!(b.log() + b.output()).contains(password.toUtf8()));
    // A wrong one is refused at start with the reason, and neither password is shown.
    QString wrong = withPassword;
    wrong.replace(":" + password + "@", ":not-the-secret@");
    const auto refused = ServerProcess::run({"invite", "--db", wrong});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("password authentication failed"), refused.err.constData());
    QVERIFY(!refused.err.contains("not-the-secret"));
    QVERIFY(!refused.err.contains(password.toUtf8()));
}

void ServerClusterTest::dataSurvivesRestartOfBoth()
{
    ServerProcess a;
    ServerProcess b(a.dbPath());
    a.addUser("ada@example.com", "pw-ada");
    QVERIFY(a.start());
    QVERIFY(b.start());
    const QString token = signIn(a, "ada@example.com", "pw-ada");
    QCOMPARE(post(b, "/v1/ask", str({{"text", "remember me"}}), token).status, 200);
    const QString code = post(b, "/v1/pairing", {}, token).json()->value("code").toString();
    a.stop();
    b.stop();
    QVERIFY(b.start());
    QVERIFY(a.start());
    QCOMPARE(get(b, "/v1/me", token).status, 200);
    QCOMPARE(post(a, "/auth/pair", signInBody({{"code", code}})).status, 200);
    QCOMPARE(a.sql("SELECT request FROM asks"), QString("remember me"));
}

void ServerClusterTest::databaseGoingAwayGives503AndRecovers()
{
    PgCluster* cluster = PgCluster::shared();
    ServerProcess a;
    ServerProcess b(a.dbPath());
    QVERIFY(startBoth(a, b));
    const QString token = signIn(a, "ada@example.com", "pw-ada");

    // Clients keep asking on both instances while the database stops and starts again.
    Clients clients;
    std::atomic<int> ok{0};
    std::atomic<int> unavailable{0};
    std::atomic<int> other{0};
    std::mutex mutex;
    QByteArray otherReplies;
    for (int i = 0; i < 8; ++i)
        clients.threads.emplace_back([&, i] {
            const ServerProcess& server = i % 2 ? a : b;
            while (!clients.stop) {
                const HttpReply r = i % 4 < 2 ? get(server, "/v1/me", token)
                                              : post(server, "/v1/ask", str({{"text", "under load"}}), token);
                if (r.status == 200) {
                    ++ok;
                } else if (r.status == 503 && !r.error().isEmpty()) {
                    ++unavailable;
                } else {
                    ++other;
                    std::lock_guard lock(mutex);
                    otherReplies += QByteArray::number(r.status) + " " + r.body.left(200) + "\n";
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    QTRY_VERIFY_WITH_TIMEOUT(ok > 20, 10000);
    QVERIFY(cluster->stop());
    QTRY_VERIFY_WITH_TIMEOUT(unavailable > 10, 20000);
    QCOMPARE(get(a, "/health").status, 200); // the instances themselves stay up
    QVERIFY(cluster->start());
    const int okBefore = ok;
    QTRY_VERIFY_WITH_TIMEOUT(ok > okBefore + 40, 20000);
    clients.join();
    qInfo("%d answered, %d refused with 503 while the database was away", ok.load(), unavailable.load());
    QVERIFY2(other == 0, otherReplies.constData());
    // Both instances serve again without a restart.
    QCOMPARE(get(a, "/v1/me", token).status, 200);
    QCOMPARE(get(b, "/v1/me", token).status, 200);
    QVERIFY(a.log().contains("database unavailable"));
}

void ServerClusterTest::noRequestFailsAfterTheDatabaseRestarts()
{
    PgCluster* cluster = PgCluster::shared();
    ServerProcess a;
    ServerProcess b(a.dbPath());
    QVERIFY(startBoth(a, b));
    const QString token = signIn(a, "ada@example.com", "pw-ada");
    // Requests at once fill both instances' pools with connections.
    {
        Clients warm;
        for (int i = 0; i < 32; ++i)
            warm.threads.emplace_back([&, i] {
                for (int j = 0; j < 5; ++j)
                    post(i % 2 ? a : b, "/v1/ask", str({{"text", "warm up"}}), token);
            });
    }
    QVERIFY(cluster->stop());
    QVERIFY(cluster->start());
    // Every pooled connection is now one the old server closed: none may cost a request.
    QStringList failures;
    for (int i = 0; i < 48; ++i) {
        const ServerProcess& server = i % 2 ? a : b;
        const HttpReply r = i % 3 ? get(server, "/v1/me", token)
                                  : post(server, "/v1/ask", str({{"text", "after the restart"}}), token);
        if (r.status != 200)
            failures << QString::number(r.status) + " " + QString::fromUtf8(r.body.left(120));
    }
    QVERIFY2(failures.isEmpty(),
             qPrintable(QString::number(failures.size()) + " failed: " + failures.join("; ")));
    QCOMPARE(a.sql("SELECT COUNT(*) FROM asks WHERE request = 'after the restart'"), QString("16"));
}

void ServerClusterTest::migrateCopiesAFilledSqliteStore()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("server.db");
    QString token;
    QString code;
    {
        ServerProcess old(file);
        QCOMPARE(old.addUser("ada@example.com", "pw-ada", {"--plan", "pro"}).exitCode, 0);
        QCOMPARE(old.addUser("bob@example.com", "pw-bob").exitCode, 0);
        QCOMPARE(ServerProcess::run({"invite", "--db", file}).exitCode, 0);
        QVERIFY(old.start());
        token = signIn(old, "ada@example.com", "pw-ada");
        for (int i = 0; i < 300; ++i)
            post(old, "/v1/ask", str({{"text", QString("question %1").arg(i)}}), token);
        code = post(old, "/v1/pairing", {}, token).json()->value("code").toString();
        signIn(old, "bob@example.com", "wrong");
    }
    ServerProcess fresh; // an empty PostgreSQL database
    const auto copied = ServerProcess::run({"migrate", "--from", file, "--to", fresh.dbPath()});
    QVERIFY2(copied.exitCode == 0, copied.err.constData());
    const QString out = QString::fromUtf8(copied.out);
    QVERIFY2(out.contains(QRegularExpression("asks\\s+300 rows")), qPrintable(out));
    QVERIFY(out.contains(QRegularExpression("users\\s+2 rows")));
    QVERIFY(out.contains("every table's row count matches"));

    QVERIFY(fresh.start());
    QCOMPARE(get(fresh, "/v1/me", token).json()->value("user").toObject().value("plan").toString(),
             QString("pro"));
    QVERIFY(!signIn(fresh, "bob@example.com", "pw-bob").isEmpty());
    QCOMPARE(post(fresh, "/auth/pair", signInBody({{"code", code}})).status, 200);
    // New rows continue after the copied ones.
    QCOMPARE(post(fresh, "/v1/ask", str({{"text", "after the move"}}), token).status, 200);
    QCOMPARE(fresh.sql("SELECT COUNT(*) FROM asks"), QString("301"));
    QCOMPARE(fresh.sql("SELECT request FROM asks ORDER BY id DESC LIMIT 1"), QString("after the move"));

    // A second copy into a database that holds data is refused and changes nothing.
    const auto again = ServerProcess::run({"migrate", "--from", file, "--to", fresh.dbPath()});
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.err.contains("not empty"), again.err.constData());
    QCOMPARE(fresh.sql("SELECT COUNT(*) FROM asks"), QString("301"));
}

QTEST_GUILESS_MAIN(ServerClusterTest)
#include "tst_server_cluster.moc"
