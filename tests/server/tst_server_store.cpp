// SPDX-License-Identifier: MIT
// Storage and helper rules of the server that the HTTP tests cannot reach reliably:
// races, schema versions, pattern escaping.
#include "server/crypto.h"
#include "server/database.h"
#include "server/outbox.h"
#include "server/responder.h"
#include "server/store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace tolvane::server;

class ServerStoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(initCrypto()); }
    void schemaIsMigratedOnceAndNewerSchemasAreRefused();
    void dailyLimitHoldsUnderConcurrentAsks();
    void pairingCodeIsUsedOnceUnderRace();
    void historySearchMatchesPatternCharactersLiterally();
    void emailAddresses_data();
    void emailAddresses();
    void echoPiecesJoinToTheAnswer();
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

void ServerStoreTest::echoPiecesJoinToTheAnswer()
{
    AskInput input;
    input.text = "  spaced   out\ttext ";
    input.selection = "é";
    std::string wire;
    AskStream stream([&](const std::string& bytes) -> boost::asio::awaitable<bool> {
        wire += bytes;
        co_return true;
    });
    EchoResponder echo;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, echo.answer(input, stream), boost::asio::detached);
    io.run();
    QCOMPARE(stream.answer(), EchoResponder::answerText(input));
    QVERIFY(wire.find("event: delta\ndata: {\"t\":\"You\"}\n\n") != std::string::npos);
    QVERIFY(stream.answer().find("(1 selected characters)") != std::string::npos);
}

QTEST_GUILESS_MAIN(ServerStoreTest)
#include "tst_server_store.moc"
