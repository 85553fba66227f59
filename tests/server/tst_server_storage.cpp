// SPDX-License-Identifier: MIT
// The ask stream when the database's disk fills: an answer is acknowledged only once it is
// stored. The server runs in this process over a real SQLite file whose writes go through a
// file layer that can answer "disk full" (SQLITE_FULL, what SQLite reports on ENOSPC) at any
// moment, as a filling disk would.
#include "server/api_server.h"
#include "server/responder.h"
#include "server/store.h"
#include "tests/server/server_process.h"

#include <httplib.h>
#include <sqlite3.h>

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace tolvane::server;

namespace {

std::atomic<bool> g_diskFull{false};

// A file of the default VFS whose writes fail with SQLITE_FULL while g_diskFull is set.
struct FullableFile {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_fullable;
sqlite3_io_methods g_methods;

sqlite3_file* realOf(sqlite3_file* f)
{
    return reinterpret_cast<FullableFile*>(f)->real;
}

int fullableWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset)
{
    if (g_diskFull)
        return SQLITE_FULL;
    return realOf(f)->pMethods->xWrite(realOf(f), data, amount, offset);
}

int fullableOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    auto* wrapper = reinterpret_cast<FullableFile*>(file);
    wrapper->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(FullableFile));
    wrapper->base.pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, wrapper->real, flags, outFlags);
    if (rc != SQLITE_OK || !wrapper->real->pMethods)
        return rc;
    static std::once_flag once;
    std::call_once(once, [&] {
        const sqlite3_io_methods* m = wrapper->real->pMethods;
        g_methods = *m;
        g_methods.xClose = [](sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); };
        g_methods.xRead = [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) {
            return realOf(f)->pMethods->xRead(realOf(f), d, n, o);
        };
        g_methods.xWrite = fullableWrite;
        g_methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
            return realOf(f)->pMethods->xTruncate(realOf(f), n);
        };
        g_methods.xSync = [](sqlite3_file* f, int fl) { return realOf(f)->pMethods->xSync(realOf(f), fl); };
        g_methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
            return realOf(f)->pMethods->xFileSize(realOf(f), n);
        };
        g_methods.xLock = [](sqlite3_file* f, int l) { return realOf(f)->pMethods->xLock(realOf(f), l); };
        g_methods.xUnlock = [](sqlite3_file* f, int l) { return realOf(f)->pMethods->xUnlock(realOf(f), l); };
        g_methods.xCheckReservedLock = [](sqlite3_file* f, int* r) {
            return realOf(f)->pMethods->xCheckReservedLock(realOf(f), r);
        };
        g_methods.xFileControl = [](sqlite3_file* f, int op, void* a) {
            return realOf(f)->pMethods->xFileControl(realOf(f), op, a);
        };
        g_methods.xSectorSize = [](sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); };
        g_methods.xDeviceCharacteristics = [](sqlite3_file* f) {
            return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
        };
        g_methods.xShmMap = [](sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
            return realOf(f)->pMethods->xShmMap(realOf(f), i, sz, ext, p);
        };
        g_methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
            return realOf(f)->pMethods->xShmLock(realOf(f), o, n, fl);
        };
        g_methods.xShmBarrier = [](sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); };
        g_methods.xShmUnmap = [](sqlite3_file* f, int d) {
            return realOf(f)->pMethods->xShmUnmap(realOf(f), d);
        };
        g_methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
            return realOf(f)->pMethods->xFetch(realOf(f), o, n, p);
        };
        g_methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
            return realOf(f)->pMethods->xUnfetch(realOf(f), o, p);
        };
    });
    wrapper->base.pMethods = &g_methods;
    return rc;
}

void installFullableVfs()
{
    g_real = sqlite3_vfs_find(nullptr);
    g_fullable = *g_real;
    g_fullable.zName = "fullable";
    g_fullable.szOsFile = static_cast<int>(sizeof(FullableFile)) + g_real->szOsFile;
    g_fullable.xOpen = fullableOpen;
    sqlite3_vfs_register(&g_fullable, 1);
}

// One POST /v1/ask; status, body and the Retry-After header.
struct Asked {
    int status = 0;
    std::string body;
    std::string retryAfter;
};

Asked ask(int port, const std::string& token, const std::string& text)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    const std::string body = QJsonDocument(QJsonObject{{"text", QString::fromStdString(text)}})
                                 .toJson(QJsonDocument::Compact)
                                 .toStdString();
    const auto res = client.Post("/v1/ask", {{"Authorization", "Bearer " + token}}, body, "application/json");
    if (!res)
        return {};
    return {res->status, res->body, res->get_header_value("Retry-After")};
}

} // namespace

class ServerStorageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void answerNotStoredEndsInAnError();
    void fullDiskRefusesAsksUntilThereIsRoom();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Store> m_store;
    EchoResponder m_echo;
    std::unique_ptr<ApiServer> m_server;
    std::thread m_thread;
    std::string m_token;
    std::int64_t m_userId = 0;
};

void ServerStorageTest::initTestCase()
{
    installFullableVfs();
    m_store = std::make_unique<Store>(m_dir.filePath("server.db").toStdString());
    const auto user = m_store->addUser("ada@example.com", std::nullopt, "free", "user");
    QVERIFY(user);
    m_userId = user->id;
    m_token = m_store->addDevice(user->id, "test", "linux", "cli");
    ServerOptions options;
    options.port = 0;
    m_server = std::make_unique<ApiServer>(*m_store, m_echo, options);
    const auto bound = m_server->bind();
    QVERIFY(bound);
    m_thread = std::thread([this] { m_server->run(); });
}

void ServerStorageTest::cleanupTestCase()
{
    g_diskFull = false;
    if (m_server)
        m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

// The disk fills while ten answers stream: none of them is acknowledged with `done`, each
// ends with an error event saying why, and none is in the history.
void ServerStorageTest::answerNotStoredEndsInAnError()
{
    constexpr int kClients = 10;
    std::vector<Asked> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(
            [&, i] { replies[i] = ask(m_server->port(), m_token, "/slow one two three four"); });
    QTest::qWait(150);
    g_diskFull = true;
    for (auto& c : clients)
        c.join();
    for (const Asked& reply : replies) {
        QCOMPARE(reply.status, 200);
        const auto events = parseEvents(QByteArray::fromStdString(reply.body));
        QVERIFY(!events.empty());
        for (const SseEvent& e : events)
            QVERIFY2(e.name != "done", reply.body.c_str());
        QCOMPARE(events.back().name, QString("error"));
        QCOMPARE(events.back().data.value("message").toString(),
                 QString("The server has no room left to save this answer. Try again later."));
    }
    QCOMPARE(m_store->history(m_userId, "", 100).size(), std::size_t(0));
}

// With the disk full an ask is refused before anything streams: 503, Retry-After and a JSON
// error. Once there is room the next ask is answered and kept.
void ServerStorageTest::fullDiskRefusesAsksUntilThereIsRoom()
{
    g_diskFull = true;
    QVERIFY(m_store->storageFull());
    const Asked refused = ask(m_server->port(), m_token, "hello");
    QCOMPARE(refused.status, 503);
    QVERIFY(!refused.retryAfter.empty());
    const auto error = QJsonDocument::fromJson(QByteArray::fromStdString(refused.body)).object();
    QCOMPARE(error.value("error").toString(),
             QString("The server has no room left to save anything. Try again later."));

    g_diskFull = false;
    const Asked answered = ask(m_server->port(), m_token, "hello again");
    QCOMPARE(answered.status, 200);
    const auto events = parseEvents(QByteArray::fromStdString(answered.body));
    QVERIFY(!events.empty());
    QCOMPARE(events.back().name, QString("done"));
    const auto history = m_store->history(m_userId, "", 100);
    QCOMPARE(history.size(), std::size_t(1));
    QCOMPARE(history.front().answer, std::string("You asked: hello again"));
}

QTEST_GUILESS_MAIN(ServerStorageTest)
#include "tst_server_storage.moc"
