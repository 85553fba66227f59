// SPDX-License-Identifier: MIT
#include "tests/support/fixture_server.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <mutex>

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QByteArray head(int status, const QList<FixtureServer::Header>& headers)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& h : headers) {
        out += h.name + ": " + h.value + "\r\n";
    }
    return out + "\r\n";
}

} // namespace

QByteArray FixtureServer::Request::header(QByteArrayView name) const
{
    for (const Header& h : headers) {
        if (h.name.compare(name, Qt::CaseInsensitive) == 0) {
            return h.value;
        }
    }
    return {};
}

FixtureServer::Response FixtureServer::Response::raw(QByteArray bytes)
{
    return Response{{Write{std::move(bytes), {}}}, false};
}

FixtureServer::Response FixtureServer::Response::fixed(int status, QByteArray body, QByteArray contentType,
                                                       QList<Header> headers)
{
    headers.prepend(Header{"Connection", "close"});
    headers.prepend(Header{"Content-Length", QByteArray::number(body.size())});
    if (!contentType.isEmpty()) {
        headers.prepend(Header{"Content-Type", contentType});
    }
    return Response{{Write{head(status, headers) + body, {}}}, false};
}

FixtureServer::Response FixtureServer::Response::chunked(int status, QList<QByteArray> parts,
                                                         std::chrono::milliseconds gap,
                                                         QByteArray contentType)
{
    Response r;
    r.writes.append(Write{
        head(status,
             {{"Content-Type", contentType}, {"Transfer-Encoding", "chunked"}, {"Connection", "close"}}),
        {}});
    bool first = true;
    for (const QByteArray& part : parts) {
        if (part.isEmpty()) {
            continue; // an empty chunk would end the body
        }
        r.writes.append(Write{QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n",
                              first ? std::chrono::milliseconds{} : gap});
        first = false;
    }
    r.writes.append(Write{"0\r\n\r\n", {}});
    return r;
}

FixtureServer::Response FixtureServer::Response::closeDelimited(int status, QList<QByteArray> parts,
                                                                std::chrono::milliseconds gap,
                                                                QByteArray contentType)
{
    Response r;
    r.writes.append(Write{head(status, {{"Content-Type", contentType}, {"Connection", "close"}}), {}});
    bool first = true;
    for (const QByteArray& part : parts) {
        r.writes.append(Write{part, first ? std::chrono::milliseconds{} : gap});
        first = false;
    }
    return r;
}

FixtureServer::Response FixtureServer::Response::eventStream(QList<QByteArray> parts,
                                                             std::chrono::milliseconds gap)
{
    return chunked(200, std::move(parts), gap);
}

std::optional<FixtureServer::Tls> FixtureServer::Tls::generate(const QString& directory)
{
    const QDir dir(directory);
    Tls tls{dir.filePath(QStringLiteral("server.pem")), dir.filePath(QStringLiteral("server.key")),
            dir.filePath(QStringLiteral("ca.pem"))};
    const QString caKey = dir.filePath(QStringLiteral("ca.key"));
    const QString csr = dir.filePath(QStringLiteral("server.csr"));
    const QString ext = dir.filePath(QStringLiteral("server.ext"));
    QFile extFile(ext);
    if (!extFile.open(QIODevice::WriteOnly)) {
        return std::nullopt;
    }
    extFile.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    extFile.close();
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    const QList<QStringList> steps{
        QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
            QStringList{QStringLiteral("-keyout"), caKey, QStringLiteral("-out"), tls.caPath,
                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                        QStringLiteral("/CN=Fixture Test CA"), QStringLiteral("-addext"),
                        QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                        QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
        QStringList{QStringLiteral("req")} + ec +
            QStringList{QStringLiteral("-keyout"), tls.keyPath, QStringLiteral("-out"), csr,
                        QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
        QStringList{QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr,
                    QStringLiteral("-CA"), tls.caPath, QStringLiteral("-CAkey"), caKey,
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), tls.certificatePath,
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), ext},
    };
    for (const QStringList& args : steps) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), args);
        if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
            openssl.exitCode() != 0) {
            qWarning("openssl %s failed: %s", qPrintable(args.join(QLatin1Char(' '))),
                     openssl.readAllStandardError().constData());
            return std::nullopt;
        }
    }
    return tls;
}

struct FixtureServer::Impl {
    // Shared with the test's thread.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Response response = Response::fixed(404, QByteArray(), QByteArray());
    std::function<Response(const Request&)> handler;
    QList<Request> requests;
    int aborts = 0;
    int connections = 0;

    std::optional<Tls> tls;
    QThread thread;
    QTcpServer* server = nullptr; // lives on `thread`
    quint16 port = 0;

    QObject* anchor = nullptr; // lives on `thread`; target of calls into it

    void start();
    void serve(QTcpSocket* socket);
};

namespace {

class Listener : public QTcpServer {
public:
    explicit Listener(FixtureServer::Impl* impl) : m_impl(impl) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = m_impl->tls ? new QSslSocket(this) : new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
            ssl->setLocalCertificate(m_impl->tls->certificatePath);
            ssl->setPrivateKey(m_impl->tls->keyPath, QSsl::Ec);
            QObject::connect(ssl, &QSslSocket::sslErrors, ssl, [ssl] { ssl->abort(); });
            ssl->startServerEncryption();
        }
        m_impl->serve(socket);
    }

private:
    FixtureServer::Impl* m_impl;
};

// One connection: reads one request, then plays the scripted writes.
struct Connection : QObject {
    QTcpSocket* socket = nullptr;
    FixtureServer::Impl* impl = nullptr;
    QByteArray buffer;
    bool answering = false;
    bool done = false;
    FixtureServer::Response response;
    qsizetype next = 0;

    void readRequest()
    {
        buffer += socket->readAll();
        if (answering) {
            return;
        }
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            return;
        }
        FixtureServer::Request request;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0) {
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
        }
        const qsizetype length = request.header("Content-Length").toLongLong();
        if (buffer.size() - (headEnd + 4) < length) {
            return;
        }
        request.body = buffer.mid(headEnd + 4, length);
        answering = true;
        std::function<FixtureServer::Response(const FixtureServer::Request&)> handler;
        {
            std::lock_guard lock(impl->mutex);
            handler = impl->handler;
            response = impl->response;
        }
        if (handler) {
            response = handler(request);
        }
        {
            std::lock_guard lock(impl->mutex);
            impl->requests.append(request);
        }
        impl->changed.notify_all();
        play();
    }

    void play()
    {
        while (next < response.writes.size()) {
            const FixtureServer::Write& write = response.writes[next];
            if (write.delay.count() > 0 && !waited) {
                waited = true;
                QTimer::singleShot(write.delay, this, [this] { play(); });
                return;
            }
            waited = false;
            socket->write(write.bytes);
            socket->flush();
            ++next;
        }
        if (!response.keepOpen) {
            done = true;
            socket->disconnectFromHost();
        }
    }

    void disconnected()
    {
        if (!done) {
            {
                std::lock_guard lock(impl->mutex);
                ++impl->aborts;
            }
            impl->changed.notify_all();
        }
        done = true;
        socket->deleteLater();
    }

    bool waited = false;
};

} // namespace

void FixtureServer::Impl::start()
{
    thread.setObjectName(QStringLiteral("fixture-server"));
    anchor = new QObject;
    anchor->moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(
        anchor,
        [this] {
            server = new Listener(this);
            server->listen(QHostAddress::LocalHost, 0);
            port = server->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

void FixtureServer::Impl::serve(QTcpSocket* socket)
{
    {
        std::lock_guard lock(mutex);
        ++connections;
    }
    auto* connection = new Connection;
    connection->setParent(socket);
    connection->socket = socket;
    connection->impl = this;
    QObject::connect(socket, &QTcpSocket::readyRead, connection, [connection] { connection->readRequest(); });
    QObject::connect(socket, &QTcpSocket::disconnected, connection,
                     [connection] { connection->disconnected(); });
}

FixtureServer::FixtureServer() : d(std::make_unique<Impl>())
{
    d->start();
}

FixtureServer::FixtureServer(const Tls& tls) : d(std::make_unique<Impl>())
{
    d->tls = tls;
    d->start();
}

FixtureServer::~FixtureServer()
{
    QMetaObject::invokeMethod(
        d->anchor,
        [impl = d.get()] {
            delete impl->server;
            delete impl->anchor;
        },
        Qt::BlockingQueuedConnection);
    d->thread.quit();
    d->thread.wait();
}

quint16 FixtureServer::port() const
{
    return d->port;
}

QUrl FixtureServer::url(const QString& path) const
{
    return QUrl(origin() + path);
}

QString FixtureServer::origin() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(d->tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(d->port);
}

void FixtureServer::setResponse(Response response)
{
    std::lock_guard lock(d->mutex);
    d->response = std::move(response);
}

void FixtureServer::setHandler(std::function<Response(const Request&)> handler)
{
    std::lock_guard lock(d->mutex);
    d->handler = std::move(handler);
}

QList<FixtureServer::Request> FixtureServer::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

bool FixtureServer::waitForRequests(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, timeout, [&] { return d->requests.size() >= count; });
}

int FixtureServer::clientAborts() const
{
    std::lock_guard lock(d->mutex);
    return d->aborts;
}

bool FixtureServer::waitForClientAborts(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, timeout, [&] { return d->aborts >= count; });
}

int FixtureServer::connections() const
{
    std::lock_guard lock(d->mutex);
    return d->connections;
}
