// SPDX-License-Identifier: MIT
// Storage and helper rules of the server that the HTTP tests cannot reach reliably:
// races, schema versions, pattern escaping.
#include "server/crypto.h"
#include "server/database.h"
#include "server/outbox.h"
#include "server/rate_limiter.h"
#include "server/responder.h"
#include "server/store.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

unsigned modeOf(const QString& path)
{
    struct stat st{};
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFFu;
}

// Sets the process umask for one scope.
class Umask {
public:
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }

private:
    mode_t m_old;
};

} // namespace

using namespace tolvane::server;

class ServerStoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(initCrypto()); }
    void schemaIsMigratedOnceAndNewerSchemasAreRefused();
    void dailyLimitHoldsUnderConcurrentAsks();
    void pairingCodeIsUsedOnceUnderRace();
    void historySearchMatchesPatternCharactersLiterally();
    void historySearchFindsTextAnywhere_data();
    void historySearchFindsTextAnywhere();
    void filesArePrivateWhateverTheUmask();
    void folderOpenToOthersGetsAWarning();
    void oldFilesAreUpgradedInPlace();
    void emailCodeGuessesAtOnceGetOnlyTheAttempts();
    void throttleCountsAcrossStoreObjects();
    void throttleHoldsUnderReservationsAtOnce();
    void accountDelayGrowsAndStaysBounded_data();
    void accountDelayGrowsAndStaysBounded();
    void clientAddresses_data();
    void clientAddresses();
    void databaseLocations_data();
    void databaseLocations();
    void emailAddresses_data();
    void emailAddresses();
    void echoPiecesJoinToTheAnswer();
    void answerWaitsForAClientThatDoesNotRead();
};

void ServerStoreTest::schemaIsMigratedOnceAndNewerSchemasAreRefused()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("s.db").toStdString();
    {
        Store store(path);
        QCOMPARE(store.schemaVersion(), latestSchemaVersion());
        QVERIFY(store.addUser("a@example.com", hashPassword("pw"), "free", "user"));
    }
    {
        Store again(path); // opening an up-to-date file must not re-run any migration
        QVERIFY(again.checkPassword("a@example.com", "pw"));
        QVERIFY(!again.addUser("A@EXAMPLE.COM", std::nullopt, "free", "user")); // e-mails are case-blind
    }
    openSqlite(path, false)->exec("UPDATE schema_version SET version = 99");
    try {
        Store newer(path);
        QFAIL("a schema from a newer server was accepted");
    } catch (const DatabaseError& e) {
        QVERIFY2(std::string(e.what()).find("newer") != std::string::npos, e.what());
    }
}

void ServerStoreTest::dailyLimitHoldsUnderConcurrentAsks()
{
    QTemporaryDir dir;
    Store store(dir.filePath("s.db").toStdString());
    const auto user = store.addUser("a@example.com", std::nullopt, "free", "user");
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 4; ++j)
                if (store.beginAsk(user->id, 1, "q", std::nullopt, 5))
                    ++granted;
        });
    for (auto& t : threads)
        t.join();
    QCOMPARE(granted.load(), 5);
    QCOMPARE(store.asksToday(user->id), 5);
}

void ServerStoreTest::pairingCodeIsUsedOnceUnderRace()
{
    QTemporaryDir dir;
    Store store(dir.filePath("s.db").toStdString());
    const auto user = store.addUser("a@example.com", std::nullopt, "free", "user");
    const std::string code = store.addPairingCode(user->id);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (store.consumePairingCode(code))
                ++winners;
        });
    for (auto& t : threads)
        t.join();
    QCOMPARE(winners.load(), 1);
}

void ServerStoreTest::historySearchMatchesPatternCharactersLiterally()
{
    QTemporaryDir dir;
    Store store(dir.filePath("s.db").toStdString());
    const auto user = store.addUser("a@example.com", std::nullopt, "free", "user");
    for (const char* request : {"100% sure", "100 percent", "snake_case", "snakeXcase"}) {
        const auto id = store.beginAsk(user->id, 1, request, std::nullopt, 0);
        store.finishAsk(*id, "answer", "local", 1);
    }
    const auto percent = store.history(user->id, "100%", 50);
    QCOMPARE(percent.size(), std::size_t(1));
    QCOMPARE(percent.front().request, std::string("100% sure"));
    const auto underscore = store.history(user->id, "snake_", 50);
    QCOMPARE(underscore.size(), std::size_t(1));
    QCOMPARE(store.history(user->id, "", 50).front().request, std::string("snakeXcase")); // newest first
}

void ServerStoreTest::historySearchFindsTextAnywhere_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("found"); // requests, newest first
    QTest::newRow("inside a word") << "eedl" << QStringList{"find the needle"};
    QTest::newRow("case-blind") << "NEEDLE" << QStringList{"find the needle"};
    QTest::newRow("in the answer") << "haystack" << QStringList{"find the needle"};
    QTest::newRow("two letters") << "ne" << QStringList{"find the needle", "one more"};
    QTest::newRow("quote") << "say \"hi" << QStringList{"say \"hi\""};
    QTest::newRow("other account's text") << "secret" << QStringList{};
    QTest::newRow("nothing") << "zzz" << QStringList{};
    QTest::newRow("never answered") << "lost" << QStringList{"lost answer"};
}

void ServerStoreTest::historySearchFindsTextAnywhere()
{
    QFETCH(QString, search);
    QFETCH(QStringList, found);
    QTemporaryDir dir;
    Store store(dir.filePath("s.db").toStdString());
    const auto ada = store.addUser("ada@example.com", std::nullopt, "free", "user");
    const auto bob = store.addUser("bob@example.com", std::nullopt, "free", "user");
    auto add = [&](std::int64_t user, const char* request, const char* answer) {
        store.finishAsk(*store.beginAsk(user, 1, request, std::nullopt, 0), answer, "local", 1);
    };
    add(ada->id, "say \"hi\"", "hello");
    add(ada->id, "one more", "fine");
    add(bob->id, "bob's secret needle", "x");
    add(ada->id, "find the needle", "in the haystack");
    // Begun and never answered (the server stopped mid-answer), long ago: found all the same.
    const auto unanswered = store.beginAsk(ada->id, 1, "lost answer", std::nullopt, 0);
    openSqlite(dir.filePath("s.db").toStdString(), false)
        ->query("UPDATE asks SET created = created - 7200 WHERE id = $1", *unanswered);
    // Answered asks wait for the indexer a moment: they are found before and after.
    for (int indexed = 0; indexed < 2; ++indexed) {
        QStringList requests;
        for (const AskRecord& r : store.history(ada->id, search.toStdString(), 50))
            requests << QString::fromStdString(r.request);
        QCOMPARE(requests, found);
        store.indexPendingSearches();
    }
}

void ServerStoreTest::filesArePrivateWhateverTheUmask()
{
    const Umask open(022);
    QTemporaryDir dir;
    const QString folder = dir.filePath("data"); // made by the store
    const QString path = folder + "/s.db";
    Store store(path.toStdString());
    QVERIFY(store.addUser("a@example.com", std::nullopt, "free", "user"));
    QVERIFY(store.userByEmail("a@example.com")); // a reader too, so the -shm file exists
    QCOMPARE(modeOf(folder), 0700u);
    for (const QString& file : {path, path + "-wal", path + "-shm"}) {
        QVERIFY2(QFile::exists(file), qPrintable(file));
        QCOMPARE(modeOf(file), 0600u);
    }
    QVERIFY(store.warning().empty());
}

void ServerStoreTest::folderOpenToOthersGetsAWarning()
{
    const Umask open(022);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("shared"));
    const QString folder = dir.filePath("shared");
    QCOMPARE(modeOf(folder), 0755u);
    // A file left readable by an older server is made private too.
    QFile old(folder + "/s.db");
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.close();
    QCOMPARE(modeOf(folder + "/s.db"), 0644u);
    Store store((folder + "/s.db").toStdString());
    QVERIFY2(store.warning().find(folder.toStdString()) != std::string::npos, store.warning().c_str());
    QVERIFY(store.warning().find("chmod 700") != std::string::npos);
    QCOMPARE(modeOf(folder + "/s.db"), 0600u);
}

void ServerStoreTest::oldFilesAreUpgradedInPlace()
{
    // A file of the first schema, as older servers wrote it (version in the SQLite header).
    QTemporaryDir dir;
    const std::string path = dir.filePath("s.db").toStdString();
    {
        auto conn = openSqlite(path, false);
        conn->exec(migrations().front().sqlite);
        conn->exec("PRAGMA user_version=1");
        conn->exec("INSERT INTO users(id, email, plan, role, created) VALUES(1, 'a@example.com', 'free', "
                   "'user', 0)");
        conn->exec(
            "INSERT INTO asks(user_id, created, day, request) VALUES(1, 1, '2020-01-01', 'old needle')");
    }
    Store store(path);
    QCOMPARE(store.schemaVersion(), latestSchemaVersion());
    // The new search index covers the rows written before it existed.
    QCOMPARE(store.history(1, "needle", 10).size(), std::size_t(1));
}

void ServerStoreTest::emailCodeGuessesAtOnceGetOnlyTheAttempts()
{
    QTemporaryDir dir;
    Store store(dir.filePath("s.db").toStdString());
    const std::string code = store.addEmailCode("a@example.com", "login");
    std::atomic<int> wrong{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 24; ++i)
        threads.emplace_back([&, i] {
            const std::string guess = std::to_string(100000 + i);
            const CodeCheck r =
                store.checkEmailCode("a@example.com", "login", guess == code ? "000000" : guess);
            if (r == CodeCheck::Wrong)
                ++wrong;
            else if (r == CodeCheck::TooManyAttempts)
                ++refused;
        });
    for (auto& t : threads)
        t.join();
    QCOMPARE(wrong.load(), Store::kEmailCodeAttempts);
    QCOMPARE(refused.load(), 24 - Store::kEmailCodeAttempts);
    QCOMPARE(store.checkEmailCode("a@example.com", "login", code), CodeCheck::TooManyAttempts);
}

void ServerStoreTest::throttleCountsAcrossStoreObjects()
{
    // Two Store objects on one file stand for two instances on one database.
    QTemporaryDir dir;
    const std::string path = dir.filePath("s.db").toStdString();
    Store a(path);
    Store b(path);
    RateLimiter onA(a, "guess", 3, std::chrono::minutes(15));
    RateLimiter onB(b, "guess", 3, std::chrono::minutes(15));
    QVERIFY(onA.reserve("ip:1").granted());
    const ThrottleReservation right = onB.reserve("ip:1");
    QVERIFY(right.granted());
    QVERIFY(onA.reserve("ip:1").granted());
    const ThrottleReservation refused = onB.reserve("ip:1");
    QVERIFY(!refused.granted());
    QVERIFY(refused.ticket.empty());
    QVERIFY2(refused.wait > 800, qPrintable(QString::number(refused.wait)));
    QVERIFY(onB.reserve("ip:2").granted());
    // An attempt that turned out right gives its place back.
    a.giveBackThrottle(right.ticket);
    QVERIFY(onB.reserve("ip:1").granted());
    QVERIFY(!onA.reserve("ip:1").granted());
    // Events past the limit (an older server let racing requests record them) keep the
    // bucket closed until enough of them expire, and the wait says so.
    {
        auto conn = openSqlite(path, false);
        const std::int64_t t = Store::now();
        for (std::int64_t at : {t - 800, t - 10, t - 5, t})
            conn->query("INSERT INTO throttle_events(bucket, at, expires) VALUES('guess:ip:3', $1, $2)", at,
                        at + 900);
    }
    const int wait3 = onA.reserve("ip:3").wait;
    QVERIFY2(wait3 > 880 && wait3 <= 895, qPrintable(QString::number(wait3)));
    // A refused reservation takes nothing from the other limits it named.
    QVERIFY(!a.reserveThrottle({{"guess:ip:4", 900, 5}, {"guess:ip:3", 900, 3}}).granted());
    QCOMPARE(a.throttleWindow("guess:ip:4", 900).count, 0);

    LoginThrottle login(a);
    for (int i = 0; i < LoginThrottle::kPerAccountAndAddress; ++i)
        QVERIFY(login.begin("10.0.0.2", "ADA@EXAMPLE.COM").granted()); // failures keep their place
    QVERIFY(login.begin("10.0.0.2", "ADA@EXAMPLE.COM").wait > 0);      // the guesser is stopped
    QVERIFY(login.begin("10.0.0.3", "ADA@EXAMPLE.COM").granted());     // the owner elsewhere is not
    QVERIFY(login.begin("10.0.0.2", "BOB@EXAMPLE.COM").granted());
    // Guesses from many addresses slow the account down, but never past a minute, and never
    // for an address it signed in from before.
    login.succeeded("10.0.0.9", "ADA@EXAMPLE.COM", login.begin("10.0.0.9", "ADA@EXAMPLE.COM"));
    for (int i = 0; i < 30; ++i)
        login.begin("10.1.0." + std::to_string(i), "ADA@EXAMPLE.COM");
    const int wait = LoginThrottle(b).begin("10.0.0.4", "ADA@EXAMPLE.COM").wait;
    QVERIFY2(wait > 0 && wait <= LoginThrottle::kAccountMaxDelaySeconds, qPrintable(QString::number(wait)));
    QVERIFY(login.begin("10.0.0.9", "ADA@EXAMPLE.COM").granted());
}

void ServerStoreTest::throttleHoldsUnderReservationsAtOnce()
{
    // Threads on two Store objects reserve at once: exactly the limit gets through, and
    // the per-account delay lets only its free failures through from many addresses.
    QTemporaryDir dir;
    const std::string path = dir.filePath("s.db").toStdString();
    Store a(path);
    Store b(path);
    constexpr int kThreads = 16;
    constexpr int kEach = 20;
    std::atomic<int> granted{0};
    std::atomic<int> accountGranted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            Store& store = i % 2 ? a : b;
            LoginThrottle login(store);
            for (int j = 0; j < kEach; ++j) {
                if (store.reserveThrottle({{"guess:ip:1", 900, 20}}).granted())
                    ++granted;
                const std::string from = "10.2." + std::to_string(i) + "." + std::to_string(j);
                if (login.begin(from, "ADA@EXAMPLE.COM").granted())
                    ++accountGranted;
            }
        });
    for (auto& t : threads)
        t.join();
    QCOMPARE(granted.load(), 20);
    QCOMPARE(a.throttleWindow("guess:ip:1", 900).count, 20);
    // The delay after the free failures is at least a second; the burst may straddle one
    // or two second boundaries.
    QVERIFY2(accountGranted >= LoginThrottle::kAccountFreeFailures &&
                 accountGranted <= LoginThrottle::kAccountFreeFailures + 3,
             qPrintable(QString::number(accountGranted.load())));
}

void ServerStoreTest::accountDelayGrowsAndStaysBounded_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("delay");
    QTest::newRow("few") << 10 << 0;
    QTest::newRow("last free") << LoginThrottle::kAccountFreeFailures - 1 << 0;
    QTest::newRow("first delayed") << LoginThrottle::kAccountFreeFailures << 1;
    QTest::newRow("doubling") << LoginThrottle::kAccountFreeFailures + 3 << 8;
    QTest::newRow("capped") << LoginThrottle::kAccountFreeFailures + 6
                            << LoginThrottle::kAccountMaxDelaySeconds;
    QTest::newRow("many") << 100000 << LoginThrottle::kAccountMaxDelaySeconds;
}

void ServerStoreTest::accountDelayGrowsAndStaysBounded()
{
    QFETCH(int, failures);
    QFETCH(int, delay);
    QCOMPARE(LoginThrottle::accountDelay(failures), delay);
}

void ServerStoreTest::clientAddresses_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("forwardedFor");
    QTest::addColumn<QString>("client");
    const QString proxy = "10.0.0.1";
    QTest::newRow("direct") << "203.0.113.5"
                            << ""
                            << "203.0.113.5";
    QTest::newRow("forged by a direct client") << "203.0.113.5"
                                               << "198.51.100.1"
                                               << "203.0.113.5";
    QTest::newRow("through the proxy") << proxy << "203.0.113.5"
                                       << "203.0.113.5";
    QTest::newRow("client's own header is not believed") << proxy << "1.2.3.4, 203.0.113.5"
                                                         << "203.0.113.5";
    QTest::newRow("two trusted proxies") << proxy << "203.0.113.5, 10.0.0.2"
                                         << "203.0.113.5";
    QTest::newRow("proxy without header") << proxy << "" << proxy;
    QTest::newRow("spaces") << proxy << "  203.0.113.5  "
                            << "203.0.113.5";
}

void ServerStoreTest::clientAddresses()
{
    QFETCH(QString, peer);
    QFETCH(QString, forwardedFor);
    QFETCH(QString, client);
    QCOMPARE(QString::fromStdString(
                 clientAddress(peer.toStdString(), forwardedFor.toStdString(), {"10.0.0.1", "10.0.0.2"})),
             client);
}

void ServerStoreTest::databaseLocations_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("shown");
    QTest::newRow("file") << "/var/lib/tolvane/server.db" << false << "/var/lib/tolvane/server.db";
    QTest::newRow("relative file") << "server.db" << false << "server.db";
    QTest::newRow("uri") << "postgresql://tolvane@db:5432/tolvane" << true
                         << "postgresql://tolvane@db:5432/tolvane";
    QTest::newRow("short scheme") << "postgres://db/t" << true << "postgres://db/t";
    QTest::newRow("password in uri") << "postgresql://tolvane:s3cret@db/t" << true
                                     << "postgresql://tolvane:***@db/t";
    QTest::newRow("password parameter") << "postgresql://db/t?sslmode=require&password=s3cret&x=1" << true
                                        << "postgresql://db/t?sslmode=require&password=***&x=1";
}

void ServerStoreTest::databaseLocations()
{
    QFETCH(QString, spec);
    QFETCH(bool, postgres);
    QFETCH(QString, shown);
    const DatabaseLocation location = DatabaseLocation::parse(spec.toStdString());
    QCOMPARE(location.backend == Backend::Postgres, postgres);
    QCOMPARE(QString::fromStdString(location.display()), shown);
}

void ServerStoreTest::emailAddresses_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "ada@example.com" << true;
    QTest::newRow("plus and subdomain") << "ada+tag@mail.example.co.uk" << true;
    QTest::newRow("no at") << "ada.example.com" << false;
    QTest::newRow("two ats") << "a@b@example.com" << false;
    QTest::newRow("no dot in domain") << "ada@localhost" << false;
    QTest::newRow("header injection") << "ada@example.com\r\nBcc: eve@example.com" << false;
    QTest::newRow("space") << "ada lovelace@example.com" << false;
    QTest::newRow("angle bracket") << "ada@example.com>" << false;
    QTest::newRow("too long") << QString(250, 'a') + "@example.com" << false;
}

void ServerStoreTest::emailAddresses()
{
    QFETCH(QString, email);
    QFETCH(bool, valid);
    QCOMPARE(isValidEmail(email.toStdString()), valid);
}

// The pieces on the wire, each read back as JSON, join to the answer exactly, whatever
// characters it holds (quotes, backslashes, control characters, non-ASCII).
void ServerStoreTest::echoPiecesJoinToTheAnswer()
{
    AskInput input;
    input.text =
        "  spaced   out\ttext \"quoted\" back\\slash \x01\x1f bell\x07 \xc3\xa9t\xc3\xa9 \xf0\x9f\x99\x82 ";
    input.selection = "\xc3\xa9";
    std::string wire;
    AskStream stream([&](const std::string& bytes) -> boost::asio::awaitable<bool> {
        wire += bytes;
        co_return true;
    });
    EchoResponder echo;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await echo.answer(input, stream);
            co_await stream.flush();
        },
        boost::asio::detached);
    io.run();
    QCOMPARE(stream.answer(), EchoResponder::answerText(input));
    QVERIFY(stream.answer().find("(1 selected characters)") != std::string::npos);
    QString joined;
    int deltas = 0;
    const QStringList lines = QString::fromStdString(wire).split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != "event: delta")
            continue;
        QVERIFY(lines[i + 1].startsWith("data: "));
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(lines[i + 1].mid(6).toUtf8(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(lines[i + 1]));
        joined += doc.object().value("t").toString();
        ++deltas;
    }
    QCOMPARE(joined, QString::fromStdString(stream.answer()));
    QVERIFY(deltas > 5);
}

// A client that reads nothing: its first write never completes. The long answer stops there,
// with one write of at most a flush's worth out and the rest not even produced.
void ServerStoreTest::answerWaitsForAClientThatDoesNotRead()
{
    AskInput input;
    for (int i = 0; i < 200000; ++i)
        input.text += " w";
    boost::asio::io_context io;
    boost::asio::steady_timer never(io, boost::asio::steady_timer::time_point::max());
    std::size_t written = 0;
    int writes = 0;
    AskStream stream([&](const std::string& bytes) -> boost::asio::awaitable<bool> {
        written += bytes.size();
        ++writes;
        co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return false;
    });
    EchoResponder echo;
    bool finished = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await echo.answer(input, stream);
            finished = true;
        },
        boost::asio::detached);
    io.poll(); // everything that can run without the client
    QVERIFY(!finished);
    QCOMPARE(writes, 1);
    QVERIFY2(written <= AskStream::kFlushBytes + 64, qPrintable(QString::number(written)));
    QVERIFY2(stream.answer().size() < 64 * 1024, qPrintable(QString::number(stream.answer().size())));
    // The client goes away: the answer ends there.
    never.cancel();
    io.run();
    QVERIFY(finished);
    QVERIFY(stream.clientGone());
}

QTEST_GUILESS_MAIN(ServerStoreTest)
#include "tst_server_store.moc"
