// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Client;
class Server;
} // namespace httplib

// A PostgreSQL cluster of its own in a temporary folder, on a free 127.0.0.1 port, run as
// an unprivileged user (PostgreSQL refuses root); host connections need a password, which
// is put in PGPASSWORD for every process the test starts. Stopped and removed on exit.
class PgCluster {
public:
    // The one cluster of this test process, started on first use; nullptr (and `error`
    // set) when it cannot start.
    static PgCluster* shared(QString* error = nullptr);
    ~PgCluster();

    // A new empty database's URI.
    QString createDatabase();
    QString uri(const QString& database) const;
    int port() const { return m_port; }
    bool stop();
    bool start();

private:
    PgCluster() = default;
    bool init(QString& error);
    bool pgCtl(const QStringList& args, QString* output = nullptr);

    QTemporaryDir m_dir;
    int m_port = 0;
    int m_databases = 0;
};

// A real tolvane-server process on a free 127.0.0.1 port with a database in a temporary
// directory; stop() and start() again keep the directory, so data can outlive a restart.
// With TOLVANE_TEST_STORE=postgres the database is a new one in the shared PgCluster, and
// dbPath() is its URI.
class ServerProcess {
public:
    ServerProcess();
    // Another instance on an existing database (a path or a URI).
    explicit ServerProcess(const QString& database);
    ~ServerProcess();

    static bool usesPostgres();

    // Starts "tolvane-server serve --db <dir>/server.db --listen 127.0.0.1:0 <extra>" and
    // waits for its "listening on" line. False (with log() explaining) when it did not come up.
    bool start(const QStringList& extra = {}, const QStringList& environment = {},
               const QString& command = "serve");
    void stop();
    // Stops and starts again on the same port, so saved client configurations still point here.
    bool restart(const QStringList& extra = {});

    QString url() const { return m_url; }
    QString dir() const { return m_dir.path(); }
    QString dbPath() const { return m_db; }
    // Where `demo` keeps its password file and outbox (beside an SQLite file, else in the
    // server's working folder, which is dir()).
    QString demoBase() const { return m_db.startsWith("postgres") ? m_dir.filePath("tolvane-demo") : m_db; }
    // Runs one SQL statement on the database (sqlite3 or psql) and returns its output rows,
    // one a line. SQLite's strftime('%s','now') is translated for PostgreSQL.
    QString sql(const QString& statement) const;
    // Every byte the store holds: the SQLite file, or a data dump of the PostgreSQL database.
    QByteArray dump() const;
    QString outbox() const { return m_dir.filePath("outbox"); }
    // Everything the server wrote to standard error (its request log) and standard output.
    QByteArray log();
    QByteArray output();

    // Runs a one-shot server command (user add, invite, ...) on this database.
    struct Run {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    static Run run(const QStringList& arguments, const QByteArray& stdinData = {});
    Run addUser(const QString& email, const QString& password, const QStringList& extra = {});

    // A client for this server; an HTTPS server is verified against the CA set here.
    std::unique_ptr<httplib::Client> client() const;
    void setCaFile(const QString& path) { m_caFile = path; }

    // The code from the newest outbox message to `email`, or an empty string.
    QString latestCode(const QString& email) const;

    static QString binary();

private:
    QTemporaryDir m_dir;
    QString m_db;
    std::unique_ptr<QProcess> m_process;
    QString m_url;
    QString m_caFile;
    int m_port = 0;
    bool m_samePort = false;
    QByteArray m_out;
    QByteArray m_err;
};

struct HttpReply {
    int status = 0;
    QByteArray body;
    std::optional<QJsonObject> json() const;
    QString error() const; // the "error" string of a JSON body
};

HttpReply httpRequest(httplib::Client& client, const std::string& method, const std::string& path,
                      const std::string& body = {}, const std::string& token = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {});

// One request of a burst: sent whole, with Host and Content-Length added.
struct BurstRequest {
    std::string method = "POST";
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // Content-Type: application/json unless set
};
// Opens one connection per request to the servers in turn, then writes every request before
// reading any answer, so the server has them all in flight at once. The status of each
// answer, in the order of `requests` (0: no answer within the time-out).
std::vector<int> burst(const std::vector<const ServerProcess*>& servers,
                       const std::vector<BurstRequest>& requests);

// `count` wrong guesses of one kind, for a burst: "login-accounts" (a password for a new
// account each time), "login-one" (ada@example.com), "login-spread" (ada@example.com, each
// from another X-Forwarded-For address), "form" (the sign-in page's form), "pair" (pairing
// codes), "code-unknown" (code e-mails to addresses without account), "code-one" (code
// e-mails to ada@example.com).
std::vector<BurstRequest> guesses(const QString& kind, int count);

// A sign-in body with the three common fields a client adds.
std::string signInBody(const QJsonObject& fields);

struct SseEvent {
    QString name;
    QJsonObject data;
};
// Event name + data pairs of a complete event-stream body.
std::vector<SseEvent> parseEvents(const QByteArray& body);

// A scripted OpenAI-compatible chat-completions upstream on 127.0.0.1 that records what it
// was sent.
class FakeUpstream {
public:
    struct Script {
        int status = 200;
        std::vector<std::string> chunks; // written one by one, each flushed
        std::string errorBody;
    };
    explicit FakeUpstream(Script script);
    ~FakeUpstream();
    QString base() const;
    QJsonObject request();
    std::string auth();

private:
    Script m_script;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::string m_body;
    std::string m_auth;
};

// An upstream that reads each request and answers with exactly `reply` (a response head and
// body, or nothing), then ends the connection as told: closed, reset, or left open until
// the object goes (a model that stopped writing).
class RawUpstream {
public:
    enum class Ending { Close, Reset, Hang };
    RawUpstream(std::string reply, Ending ending);
    ~RawUpstream();
    QString base() const;

private:
    void serve(int fd);

    std::string m_reply;
    Ending m_ending;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One streamed chat-completions chunk carrying `text`.
std::string completionChunk(const char* text);
