// SPDX-License-Identifier: MIT
#include "tests/server/server_process.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <QTcpServer>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kStartTimeoutMs = 15000;
constexpr int kBurstTimeoutMs = 60000;
constexpr const char* kPgUser = "tolvane";
constexpr const char* kPgPassword = "test-cluster-secret";

// Debian installs each PostgreSQL major version in a folder of its own (15 on Debian 12,
// 17 on Debian 13); the newest one installed runs the tests. Looked up at each use, not
// kept in a static: the shared cluster stops itself from a static destructor.
QString pgBin()
{
    const QDir versions(QStringLiteral("/usr/lib/postgresql"));
    int best = -1;
    for (const QString& name : versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const int version = name.toInt(&number);
        if (number && version > best && QFile::exists(versions.filePath(name + "/bin/initdb")))
            best = version;
    }
    return best < 0 ? QString() : versions.filePath(QString::number(best) + "/bin/");
}

QString unprivileged()
{
    return QStringLiteral(TOLVANE_SOURCE_DIR "/tests/support/as-unprivileged.sh");
}

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Runs a program to its end; false when it failed, with its output in `output`.
bool runProgram(const QString& program, const QStringList& args, QString* output = nullptr,
                int timeoutMs = 60000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool finished = p.waitForFinished(timeoutMs);
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
} // namespace

PgCluster* PgCluster::shared(QString* error)
{
    static std::unique_ptr<PgCluster> cluster;
    static QString failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        std::unique_ptr<PgCluster> c(new PgCluster);
        if (c->init(failure))
            cluster = std::move(c);
    }
    if (!cluster && error)
        *error = failure;
    return cluster.get();
}

bool PgCluster::init(QString& error)
{
    if (!m_dir.isValid()) {
        error = "no temporary folder";
        return false;
    }
    m_port = freePort();
    // The cluster's files belong to the user that runs it.
    if (::geteuid() == 0) {
        QString out;
        if (!runProgram(unprivileged(), {"true"}, &out)) {
            error = "cannot run as the unprivileged user: " + out;
            return false;
        }
        const char* user = std::getenv("TOLVANE_TEST_USER");
        if (!runProgram("chown", {QString(user ? user : "tolvane-test") + ":", m_dir.path()}, &out)) {
            error = "chown: " + out;
            return false;
        }
    }
    QFile pw(m_dir.filePath("pw"));
    if (!pw.open(QIODevice::WriteOnly) || pw.write(kPgPassword) < 0) {
        error = "cannot write the password file";
        return false;
    }
    pw.close();
    pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    if (pgBin().isEmpty()) {
        error = "no PostgreSQL server installed (no /usr/lib/postgresql/N/bin/initdb)";
        return false;
    }
    QString out;
    if (!runProgram(unprivileged(),
                    {pgBin() + "initdb", "-D", m_dir.filePath("data"), "-U", kPgUser, "--auth-local=trust",
                     "--auth-host=scram-sha-256", "--pwfile=" + m_dir.filePath("pw"), "-E", "UTF8",
                     "--locale=C.UTF-8", "-N"},
                    &out)) {
        error = "initdb failed: " + out;
        return false;
    }
    if (!start()) {
        QFile log(m_dir.filePath("log"));
        log.open(QIODevice::ReadOnly);
        error = "pg_ctl start failed: " + QString::fromUtf8(log.readAll());
        return false;
    }
    qputenv("PGPASSWORD", kPgPassword);
    return true;
}

bool PgCluster::pgCtl(const QStringList& args, QString* output)
{
    return runProgram(unprivileged(), QStringList{pgBin() + "pg_ctl", "-D", m_dir.filePath("data")} + args,
                      output);
}

bool PgCluster::start()
{
    // Tests need no durability across a power cut: fsync off keeps them fast.
    const QString options =
        QString("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off "
                "-c synchronous_commit=off -c full_page_writes=off -c max_connections=200")
            .arg(m_port)
            .arg(m_dir.path());
    return pgCtl({"-l", m_dir.filePath("log"), "-w", "-o", options, "start"});
}

bool PgCluster::stop()
{
    return pgCtl({"-m", "fast", "-w", "stop"});
}

PgCluster::~PgCluster()
{
    stop();
}

QString PgCluster::uri(const QString& database) const
{
    return QString("postgresql://%1@127.0.0.1:%2/%3").arg(kPgUser).arg(m_port).arg(database);
}

QString PgCluster::createDatabase()
{
    const QString name = QString("t%1_%2").arg(::getpid()).arg(++m_databases);
    QString out;
    if (!runProgram(pgBin() + "psql", {"-X", "-q", uri("postgres"), "-c", "CREATE DATABASE " + name}, &out))
        qWarning("cannot create database %s: %s", qPrintable(name), qPrintable(out));
    return uri(name);
}

bool ServerProcess::usesPostgres()
{
    return qgetenv("TOLVANE_TEST_STORE") == "postgres";
}

ServerProcess::ServerProcess()
{
    if (usesPostgres()) {
        QString error;
        PgCluster* cluster = PgCluster::shared(&error);
        if (!cluster)
            qFatal("no PostgreSQL for the tests: %s", qPrintable(error));
        m_db = cluster->createDatabase();
    } else {
        m_db = m_dir.filePath("server.db");
    }
}

ServerProcess::ServerProcess(const QString& database) : m_db(database)
{
}

QString ServerProcess::sql(const QString& statement) const
{
    QProcess p;
    if (m_db.startsWith("postgres")) {
        QString text = statement;
        text.replace("strftime('%s','now')", "CAST(floor(extract(epoch FROM now())) AS BIGINT)");
        p.start(pgBin() + "psql", {"-X", "-q", "-A", "-t", m_db, "-c", text});
    } else {
        p.start("sqlite3", {m_db, statement});
    }
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QByteArray ServerProcess::dump() const
{
    if (!m_db.startsWith("postgres")) {
        QFile f(m_db);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QProcess p;
    p.start(pgBin() + "pg_dump", {"--data-only", m_db});
    p.waitForFinished(30000);
    return p.readAllStandardOutput();
}

ServerProcess::~ServerProcess()
{
    stop();
}

QString ServerProcess::binary()
{
    return QStringLiteral(TOLVANE_BINARY_DIR "/server/tolvane-server");
}

bool ServerProcess::start(const QStringList& extra, const QStringList& environment, const QString& command)
{
    stop();
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment) {
        const auto eq = entry.indexOf('=');
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(m_dir.path());
    QStringList args{command, "--db", dbPath(), "--listen",
                     "127.0.0.1:" + QString::number(m_samePort ? m_port : 0)};
    args += extra;
    m_process->start(binary(), args);
    if (!m_process->waitForStarted(kStartTimeoutMs))
        return false;
    static const QRegularExpression listening("listening on (\\S+)");
    const qsizetype from = m_out.size();
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired()) {
        m_process->waitForReadyRead(100);
        m_out += m_process->readAllStandardOutput();
        m_err += m_process->readAllStandardError();
        const auto match = listening.match(QString::fromUtf8(m_out.mid(from)));
        if (match.hasMatch()) {
            m_url = match.captured(1);
            m_port = m_url.section(':', -1).toInt();
            return true;
        }
        if (m_process->state() == QProcess::NotRunning)
            return false;
    }
    return false;
}

bool ServerProcess::restart(const QStringList& extra)
{
    stop();
    m_samePort = true;
    const bool ok = start(extra);
    m_samePort = false;
    return ok;
}

void ServerProcess::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
    m_out += m_process->readAllStandardOutput();
    m_err += m_process->readAllStandardError();
    m_process.reset();
}

QByteArray ServerProcess::log()
{
    if (m_process)
        m_err += m_process->readAllStandardError();
    return m_err;
}

QByteArray ServerProcess::output()
{
    if (m_process)
        m_out += m_process->readAllStandardOutput();
    return m_out;
}

ServerProcess::Run ServerProcess::run(const QStringList& arguments, const QByteArray& stdinData)
{
    QProcess p;
    p.start(binary(), arguments);
    p.waitForStarted();
    p.write(stdinData);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return Run{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
               p.readAllStandardError()};
}

ServerProcess::Run ServerProcess::addUser(const QString& email, const QString& password,
                                          const QStringList& extra)
{
    return run(QStringList{"user", "add", "--db", dbPath(), email} + extra, password.toUtf8() + "\n");
}

std::unique_ptr<httplib::Client> ServerProcess::client() const
{
    auto c = std::make_unique<httplib::Client>(m_url.toStdString());
    if (!m_caFile.isEmpty())
        c->set_ca_cert_path(m_caFile.toStdString());
    c->set_read_timeout(std::chrono::seconds(30));
    c->set_keep_alive(false);
    return c;
}

QString ServerProcess::latestCode(const QString& email) const
{
    QDir dir(outbox());
    const QStringList files = dir.entryList({"*.eml"}, QDir::Files, QDir::Name);
    static const QRegularExpression code("^\\s+(\\d{6})\\s*$", QRegularExpression::MultilineOption);
    for (auto it = files.crbegin(); it != files.crend(); ++it) {
        QFile f(dir.filePath(*it));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(f.readAll());
        if (!text.contains("To: <" + email + ">"))
            continue;
        const auto match = code.match(text);
        if (match.hasMatch())
            return match.captured(1);
    }
    return {};
}

std::optional<QJsonObject> HttpReply::json() const
{
    QJsonParseError e{};
    const auto doc = QJsonDocument::fromJson(body, &e);
    if (e.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

QString HttpReply::error() const
{
    const auto obj = json();
    return obj ? obj->value("error").toString() : QString();
}

HttpReply httpRequest(httplib::Client& client, const std::string& method, const std::string& path,
                      const std::string& body, const std::string& token,
                      const std::vector<std::pair<std::string, std::string>>& headers)
{
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!body.empty())
        req.set_header("Content-Type", "application/json");
    if (!token.empty())
        req.set_header("Authorization", "Bearer " + token);
    for (const auto& [k, v] : headers)
        req.set_header(k, v);
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    if (!client.send(req, res, err))
        return HttpReply{0, QByteArray::fromStdString("transport error: " + httplib::to_string(err))};
    return HttpReply{res.status, QByteArray::fromStdString(res.body)};
}

std::vector<int> burst(const std::vector<const ServerProcess*>& servers,
                       const std::vector<BurstRequest>& requests)
{
    struct Exchange {
        int fd = -1;
        std::string reply;
        bool open = false;
    };
    std::vector<Exchange> exchanges(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const QUrl url(servers[i % servers.size()]->url());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<quint16>(url.port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Exchange& e = exchanges[i];
        e.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        e.open = e.fd >= 0 && ::connect(e.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const BurstRequest& r = requests[i];
        std::string text = r.method + " " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        bool typed = false;
        for (const auto& [name, value] : r.headers) {
            text += name + ": " + value + "\r\n";
            typed = typed || name == "Content-Type";
        }
        if (!typed)
            text += "Content-Type: application/json\r\n";
        text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
        Exchange& e = exchanges[i];
        // Small requests on loopback: one send takes each whole.
        if (e.open &&
            ::send(e.fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            e.open = false;
    }
    const QDeadlineTimer deadline(kBurstTimeoutMs);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < exchanges.size(); ++i)
            if (exchanges[i].open) {
                fds.push_back(pollfd{exchanges[i].fd, POLLIN, 0});
                which.push_back(i);
            }
        if (fds.empty() || deadline.hasExpired())
            break;
        if (::poll(fds.data(), fds.size(),
                   static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1000))) <= 0)
            continue;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            Exchange& e = exchanges[which[k]];
            char buffer[4096];
            const ssize_t n = ::recv(e.fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                e.open = false;
            else
                e.reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::vector<int> statuses;
    for (Exchange& e : exchanges) {
        if (e.fd >= 0)
            ::close(e.fd);
        statuses.push_back(
            e.reply.size() >= 12 && e.reply.rfind("HTTP/1.", 0) == 0 ? std::atoi(e.reply.c_str() + 9) : 0);
    }
    return statuses;
}

std::vector<BurstRequest> guesses(const QString& kind, int count)
{
    std::vector<BurstRequest> requests;
    for (int i = 0; i < count; ++i) {
        const QString n = QString::number(i);
        BurstRequest r;
        r.path = "/auth/login";
        if (kind == "login-accounts") {
            r.body = signInBody({{"email", "user" + n + "@example.com"}, {"password", "guess"}});
        } else if (kind == "login-one" || kind == "login-spread") {
            r.body = signInBody({{"email", "ada@example.com"}, {"password", "guess"}});
            if (kind == "login-spread")
                r.headers = {
                    {"X-Forwarded-For", "10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200)}};
        } else if (kind == "form") {
            r.path = "/login";
            r.body = "email=user" + n.toStdString() + "%40example.com&password=guess";
            r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        } else if (kind == "pair") {
            r.path = "/auth/pair";
            r.body = signInBody({{"code", "WRONG" + n}});
        } else {
            r.path = "/auth/code";
            r.body = signInBody(
                {{"email", kind == "code-one" ? "ada@example.com" : "nobody" + n + "@example.com"}});
        }
        requests.push_back(std::move(r));
    }
    return requests;
}

std::string signInBody(const QJsonObject& fields)
{
    QJsonObject body = fields;
    body["client"] = "app";
    body["platform"] = "mac";
    body["name"] = "Test machine";
    return QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
}

std::vector<SseEvent> parseEvents(const QByteArray& body)
{
    std::vector<SseEvent> out;
    QString name = "message";
    for (const QByteArray& line : body.split('\n')) {
        if (line.startsWith("event:")) {
            name = QString::fromUtf8(line.mid(6)).trimmed();
        } else if (line.startsWith("data:")) {
            out.push_back(SseEvent{name, QJsonDocument::fromJson(line.mid(5).trimmed()).object()});
        }
    }
    return out;
}

FakeUpstream::FakeUpstream(Script script)
    : m_script(std::move(script)), m_server(std::make_unique<httplib::Server>())
{
    m_server->Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(m_mutex);
            m_body = req.body;
            m_auth = req.get_header_value("Authorization");
        }
        if (m_script.status != 200) {
            res.status = m_script.status;
            res.set_content(m_script.errorBody, "application/json");
            return;
        }
        res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
            for (const std::string& chunk : m_script.chunks) {
                if (!sink.write(chunk.data(), chunk.size()))
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            sink.done();
            return true;
        });
    });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
}

FakeUpstream::~FakeUpstream()
{
    m_server->stop();
    m_thread.join();
}

QString FakeUpstream::base() const
{
    return QString("http://127.0.0.1:%1/v1").arg(m_port);
}

QJsonObject FakeUpstream::request()
{
    std::lock_guard lock(m_mutex);
    return QJsonDocument::fromJson(QByteArray::fromStdString(m_body)).object();
}

std::string FakeUpstream::auth()
{
    std::lock_guard lock(m_mutex);
    return m_auth;
}

RawUpstream::RawUpstream(std::string reply, Ending ending) : m_reply(std::move(reply)), m_ending(ending)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&at), &length) != 0)
        return;
    m_port = ntohs(at.sin_port);
    m_thread = std::thread([this] {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                serve(fd);
        }
    });
}

void RawUpstream::serve(int fd)
{
    // The whole request: its head, then as many bytes as its Content-Length says.
    std::string request;
    char buffer[4096];
    for (;;) {
        const auto headEnd = request.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const auto at = request.find("Content-Length: ");
            const std::size_t body = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
            if (request.size() >= headEnd + 4 + body)
                break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    if (!m_reply.empty())
        ::send(fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
    if (m_ending == Ending::Reset) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    while (m_ending == Ending::Hang && !m_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::close(fd);
}

RawUpstream::~RawUpstream()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

QString RawUpstream::base() const
{
    return QString("http://127.0.0.1:%1/v1").arg(m_port);
}

std::string completionChunk(const char* text)
{
    const QJsonObject delta{{"choices", QJsonArray{QJsonObject{{"delta", QJsonObject{{"content", text}}}}}}};
    return "data: " + QJsonDocument(delta).toJson(QJsonDocument::Compact).toStdString() + "\n\n";
}
