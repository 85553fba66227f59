// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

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

// A real tolvane-server process on a free 127.0.0.1 port with a database in a temporary
// directory; stop() and start() again keep the directory, so data can outlive a restart.
class ServerProcess {
public:
    ServerProcess();
    ~ServerProcess();

    // Starts "tolvane-server serve --db <dir>/server.db --listen 127.0.0.1:0 <extra>" and
    // waits for its "listening on" line. False (with log() explaining) when it did not come up.
    bool start(const QStringList& extra = {}, const QStringList& environment = {},
               const QString& command = "serve");
    void stop();
    // Stops and starts again on the same port, so saved client configurations still point here.
    bool restart(const QStringList& extra = {});

    QString url() const { return m_url; }
    QString dir() const { return m_dir.path(); }
    QString dbPath() const { return m_dir.filePath("server.db"); }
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

// One streamed chat-completions chunk carrying `text`.
std::string completionChunk(const char* text);
