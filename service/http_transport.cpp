// SPDX-License-Identifier: MIT
#include "service/http_transport.h"

#include "service/service_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <future>
#include <limits>
#include <mutex>
#include <set>

namespace {

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// Why a request failed: its method and where it went, without the query (which could
// carry a code) and without a header (the bearer token) or body (passwords).
void logFailure(const HttpRequest& request, const std::optional<HttpError>& error)
{
    if (!error || error->kind == HttpError::Kind::Cancelled) {
        return;
    }
    qCInfo(lcHttp).noquote() << request.method
                             << request.url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery |
                                                            QUrl::RemoveFragment)
                             << "failed:" << error->description;
}

// System CAs plus those named by SSL_CERT_FILE / SSL_CERT_DIR, which Qt does not read.
QSslConfiguration makeSslConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> extra;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty() && QFileInfo(file).isFile()) {
        extra += QSslCertificate::fromPath(file, QSsl::Pem);
    }
    const QString dir = qEnvironmentVariable("SSL_CERT_DIR");
    if (!dir.isEmpty()) {
        for (const QString& part : dir.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
            const QDir d(part);
            for (const QFileInfo& info : d.entryInfoList(QDir::Files | QDir::Readable)) {
                extra += QSslCertificate::fromPath(info.absoluteFilePath(), QSsl::Pem);
            }
        }
    }
    if (!file.isEmpty() || !dir.isEmpty()) {
        qCInfo(lcHttp).noquote() << "trusting" << extra.size() << "certificates from SSL_CERT_FILE" << file
                                 << "and SSL_CERT_DIR" << dir << "besides the system's";
    }
    if (!extra.isEmpty()) {
        // Adding certificates turns off Qt's on-demand loading of the system roots,
        // so the system ones are listed explicitly.
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    }
    return configuration;
}

// The TLS configuration of every https request, rebuilt only when SSL_CERT_FILE /
// SSL_CERT_DIR change, since loading the system roots is not free. Made on the first https
// request: it loads the TLS backend, which plain http to a local server does not need.
// `changed` tells whether it was rebuilt since the last call. Any thread.
QSslConfiguration sslConfiguration(bool* changed = nullptr)
{
    static std::mutex mutex;
    static std::optional<QSslConfiguration> cached;
    static QByteArray cachedKey;
    const QByteArray key = qgetenv("SSL_CERT_FILE") + '\0' + qgetenv("SSL_CERT_DIR");
    std::lock_guard lock(mutex);
    const bool rebuild = !cached || key != cachedKey;
    if (rebuild) {
        cached = makeSslConfiguration();
        cachedKey = key;
    }
    if (changed) {
        *changed = rebuild;
    }
    return *cached;
}

bool isTransportFailure(QNetworkReply::NetworkError error)
{
    const int code = static_cast<int>(error);
    return (code > 0 && code < 200) || error == QNetworkReply::ProtocolUnknownError ||
        error == QNetworkReply::ProtocolFailure;
}

class Transfer;

// Lives on the network thread; owns the access manager.
class NetworkWorker : public QObject {
public:
    QNetworkAccessManager* manager()
    {
        if (!m_manager) {
            m_manager = new QNetworkAccessManager(this);
            m_manager->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
        }
        return m_manager;
    }
    const QSslConfiguration& ssl()
    {
        bool changed = false;
        m_ssl = sslConfiguration(&changed);
        if (changed && m_manager) {
            // Cached connections keep the configuration they were made with.
            m_manager->clearConnectionCache();
        }
        return m_ssl;
    }
    // Transfers in flight, aborted when the thread stops. Raw pointers: each leaves the
    // set in its finished handler, before it is deleted.
    std::set<QNetworkReply*> replies;

private:
    QNetworkAccessManager* m_manager = nullptr;
    QSslConfiguration m_ssl;
};

class NetworkThread {
public:
    static NetworkThread& instance()
    {
        static NetworkThread thread;
        return thread;
    }

    ~NetworkThread() { stop(); }

    // Runs `f` on the network thread; false when the thread has been stopped.
    template<typename F> bool post(F&& f)
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped) {
            return false;
        }
        QMetaObject::invokeMethod(m_worker, std::forward<F>(f), Qt::QueuedConnection);
        return true;
    }

    NetworkWorker* worker() { return m_worker; }
    bool isCurrent() const { return QThread::currentThread() == &m_thread; }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped) {
                return;
            }
            m_stopped = true;
        }
        if (!isCurrent() && m_thread.isRunning()) {
            QMetaObject::invokeMethod(
                m_worker,
                [worker = m_worker] {
                    // abort() finishes a reply at once, and its handler leaves the set:
                    // walk a copy.
                    const std::set<QNetworkReply*> replies = worker->replies;
                    for (QNetworkReply* reply : replies) {
                        if (worker->replies.count(reply)) {
                            reply->abort();
                        }
                    }
                    delete worker;
                },
                Qt::BlockingQueuedConnection);
            m_thread.quit();
            m_thread.wait();
        }
    }

private:
    NetworkThread()
    {
        m_thread.setObjectName(QStringLiteral("tolvane-network"));
        m_worker = new NetworkWorker;
        m_worker->moveToThread(&m_thread);
        m_thread.start();
        if (QCoreApplication::instance()) {
            qAddPostRoutine([] { HttpTransport::shutdown(); });
        }
    }

    std::mutex m_mutex;
    bool m_stopped = false;
    QThread m_thread;
    NetworkWorker* m_worker = nullptr;
};

class Transfer final : public HttpTransfer, public std::enable_shared_from_this<Transfer> {
public:
    Transfer(HttpRequest request, std::shared_ptr<HttpSink> sink)
        : m_request(std::move(request)), m_sink(std::move(sink))
    {
    }

    void cancel() override
    {
        {
            std::lock_guard lock(m_delivery);
            if (m_cancelled.exchange(true)) {
                return;
            }
        }
        std::weak_ptr<Transfer> weak = weak_from_this();
        const bool posted = NetworkThread::instance().post([weak] {
            if (auto self = weak.lock()) {
                self->abortOnNetworkThread();
            }
        });
        if (!posted) {
            endOnce(HttpError{HttpError::Kind::Cancelled, 0, QStringLiteral("cancelled")});
        }
    }

    bool isCancelled() const override { return m_cancelled.load(); }

    // Network thread.
    void begin()
    {
        if (m_cancelled) {
            endOnce(cancelledError());
            return;
        }
        if (auto failure = HttpTransport::checkURL(m_request.url)) {
            endOnce(*failure);
            return;
        }
        NetworkWorker* worker = NetworkThread::instance().worker();
        QNetworkRequest request{m_request.url};
        for (const HttpHeader& header : m_request.headers) {
            request.setRawHeader(header.name, header.value);
        }
        if (m_request.timeout.count() > 0) {
            request.setTransferTimeout(static_cast<int>(m_request.timeout.count()));
        }
        QNetworkAccessManager* manager = worker->manager();
        if (m_request.url.scheme() == QLatin1String("https")) {
            request.setSslConfiguration(worker->ssl());
        }
        QNetworkReply* reply = m_request.body.isEmpty() && m_request.method == "GET"
            ? manager->get(request)
            : manager->sendCustomRequest(request, m_request.method, m_request.body);
        m_reply = reply;
        worker->replies.insert(reply);
        auto self = shared_from_this();
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [self] { self->readAvailable(); });
        QObject::connect(reply, &QNetworkReply::redirected, reply,
                         [self](const QUrl& target) { self->redirected(target); });
        QObject::connect(reply, &QNetworkReply::finished, reply, [self] { self->finished(); });
    }

private:
    static HttpError cancelledError()
    {
        return HttpError{HttpError::Kind::Cancelled, 0, QStringLiteral("cancelled")};
    }

    void abortOnNetworkThread()
    {
        if (m_reply) {
            m_reply->abort();
        } else {
            endOnce(cancelledError());
        }
    }

    void redirected(const QUrl& target)
    {
        if (auto failure = HttpTransport::checkRedirect(m_request, target)) {
            m_pendingError = failure;
            m_reply->abort();
            return;
        }
        emit m_reply->redirectAllowed();
    }

    void deliverHead()
    {
        if (m_headSent) {
            return;
        }
        m_headSent = true;
        HttpResponseHead head;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        head.status = status.isValid() ? status.toInt() : 0;
        for (const auto& pair : m_reply->rawHeaderPairs()) {
            head.headers.append(HttpHeader{pair.first, pair.second});
        }
        std::lock_guard lock(m_delivery);
        if (!m_cancelled) {
            m_sink->onHead(head);
        }
    }

    // Returns false once the sink asked to stop or the transfer was cancelled.
    bool deliverData(const QByteArray& bytes)
    {
        std::lock_guard lock(m_delivery);
        if (m_cancelled || m_stopped) {
            return false;
        }
        m_received += bytes.size();
        if (!m_sink->onData(bytes)) {
            m_stopped = true;
            return false;
        }
        return true;
    }

    void readAvailable()
    {
        if (m_cancelled || m_stopped || m_pendingError) {
            return;
        }
        deliverHead();
        const QByteArray bytes = m_reply->readAll();
        if (!bytes.isEmpty() && !deliverData(bytes)) {
            if (m_stopped) {
                // Aborting from inside readyRead upsets QNetworkReply; do it right after.
                QMetaObject::invokeMethod(m_reply, &QNetworkReply::abort, Qt::QueuedConnection);
            }
        }
    }

    void finished()
    {
        QNetworkReply* reply = m_reply;
        NetworkThread::instance().worker()->replies.erase(reply);
        reply->deleteLater();
        if (m_cancelled) {
            endOnce(cancelledError());
            return;
        }
        if (m_stopped) {
            endOnce(std::nullopt);
            return;
        }
        if (m_pendingError) {
            endOnce(*m_pendingError);
            return;
        }
        const QNetworkReply::NetworkError error = reply->error();
        if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
            // Not cancelled by us: the transfer time-out aborted it.
            endOnce(HttpError{HttpError::Kind::Timeout, static_cast<int>(error),
                              QStringLiteral("The request timed out.")});
            return;
        }
        const bool isHttp = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        // A redirect without a usable Location ends as "unknown protocol" with the 3xx
        // response at hand: that response is the answer.
        const bool unfollowedRedirect = isHttp && error == QNetworkReply::ProtocolUnknownError;
        if ((isTransportFailure(error) && !unfollowedRedirect) || !isHttp) {
            if (error != QNetworkReply::NoError) {
                endOnce(HttpError{HttpError::Kind::Network, static_cast<int>(error), reply->errorString()});
                return;
            }
        }
        deliverHead();
        const QByteArray rest = reply->readAll();
        if (!rest.isEmpty()) {
            deliverData(rest);
        }
        // Qt may report a connection closed early as a normal end; a body shorter than
        // its Content-Length is a failure, not a complete answer.
        bool lengthKnown = false;
        const qint64 expected = reply->rawHeader("Content-Length").toLongLong(&lengthKnown);
        if (!m_stopped && lengthKnown && reply->rawHeader("Content-Encoding").isEmpty() &&
            m_received < expected) {
            endOnce(HttpError{HttpError::Kind::Network,
                              static_cast<int>(QNetworkReply::RemoteHostClosedError),
                              QStringLiteral("The server closed the connection before the whole "
                                             "response arrived.")});
            return;
        }
        endOnce(std::nullopt);
    }

    void endOnce(const std::optional<HttpError>& error)
    {
        std::lock_guard lock(m_delivery);
        if (m_ended) {
            return;
        }
        m_ended = true;
        if (!m_cancelled)
            logFailure(m_request, error);
        m_sink->onEnd(m_cancelled ? std::optional<HttpError>(cancelledError()) : error);
    }

    HttpRequest m_request;
    std::shared_ptr<HttpSink> m_sink;
    std::atomic<bool> m_cancelled{false};
    std::recursive_mutex m_delivery; // held while the sink runs; cancel() waits for it
    bool m_ended = false;
    bool m_headSent = false;
    bool m_stopped = false;
    qint64 m_received = 0;
    std::optional<HttpError> m_pendingError;
    QPointer<QNetworkReply> m_reply;
};

// Collects a whole response for send() and sendBlocking().
class CollectingSink : public HttpSink {
public:
    explicit CollectingSink(qint64 maxBodyBytes, std::function<void(HttpResult)> done)
        : m_max(maxBodyBytes), m_done(std::move(done))
    {
    }
    void onHead(const HttpResponseHead& head) override { m_result.head = head; }
    bool onData(const QByteArray& bytes) override
    {
        m_result.body += bytes;
        if (m_max >= 0 && m_result.body.size() > m_max) {
            m_result.body.truncate(m_max + 1);
            m_result.truncated = true;
            return false;
        }
        return true;
    }
    void onEnd(const std::optional<HttpError>& error) override
    {
        if (error) {
            m_result = HttpResult{};
            m_result.error = error;
        }
        m_done(std::move(m_result));
    }

private:
    qint64 m_max;
    std::function<void(HttpResult)> m_done;
    HttpResult m_result;
};

// Carries one result back to the thread of the caller of send().
class Delivery : public QObject {
public:
    Delivery(QObject* context, std::function<void(const HttpResult&)> callback)
        : m_context(context), m_callback(std::move(callback))
    {
    }
    // Held until the result arrives, so a caller that drops the handle still gets it.
    std::shared_ptr<HttpTransfer> transfer;
    void deliver(const HttpResult& result)
    {
        auto t = std::move(transfer);
        if (m_context && t && !t->isCancelled() &&
            !(result.error && result.error->kind == HttpError::Kind::Cancelled)) {
            m_callback(result);
        }
        delete this;
    }

private:
    QPointer<QObject> m_context;
    std::function<void(const HttpResult&)> m_callback;
};

// An HTTP/1.1 exchange on the calling thread, for streamBlocking(): one connection per
// request ("Connection: close"), bodies framed by chunked encoding, Content-Length or the
// end of the connection.
class BlockingExchange {
public:
    BlockingExchange(HttpRequest request, HttpSink& sink) : m_request(std::move(request)), m_sink(sink) {}

    void run()
    {
        QUrl url = m_request.url;
        for (int hop = 0;; ++hop) {
            if (auto failure = HttpTransport::checkURL(url)) {
                return end(*failure);
            }
            std::optional<HttpError> error = connectTo(url);
            if (!error) {
                error = sendRequest(url);
            }
            HttpResponseHead head;
            if (!error) {
                error = readHead(head);
            }
            if (error) {
                return end(*error);
            }
            const QByteArray location = head.header("Location");
            if (isRedirect(head.status) && !location.isEmpty()) {
                if (hop + 1 >= kMaxRedirects) {
                    return end(HttpError{HttpError::Kind::Network, QNetworkReply::TooManyRedirectsError,
                                         QStringLiteral("Too many redirects")});
                }
                const QUrl target = url.resolved(QUrl::fromEncoded(location));
                if (auto refused = HttpTransport::checkRedirect(m_request, target)) {
                    return end(*refused);
                }
                if (head.status == 303 ||
                    ((head.status == 301 || head.status == 302) && m_request.method == "POST")) {
                    // As browsers and Qt do: the repeated request is a GET without body.
                    m_request.method = "GET";
                    m_request.body.clear();
                    m_request.headers.removeIf([](const HttpHeader& h) {
                        return h.name.compare("Content-Type", Qt::CaseInsensitive) == 0;
                    });
                }
                m_socket.reset();
                m_buffer.clear();
                m_pos = 0;
                url = target;
                continue;
            }
            return readBody(head);
        }
    }

private:
    static constexpr int kMaxRedirects = 50;
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype kReadSize = 64 * 1024;

    static bool isRedirect(int status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    int timeoutMs() const
    {
        return m_request.timeout.count() > 0 ? static_cast<int>(m_request.timeout.count()) : -1;
    }

    HttpError socketError() const
    {
        if (m_socket->error() == QAbstractSocket::SocketTimeoutError) {
            return timeoutError();
        }
        return HttpError{HttpError::Kind::Network, static_cast<int>(networkError(m_socket->error())),
                         m_socket->errorString()};
    }

    static HttpError timeoutError()
    {
        return HttpError{HttpError::Kind::Timeout, static_cast<int>(QNetworkReply::TimeoutError),
                         QStringLiteral("The request timed out.")};
    }

    static HttpError protocolError(const QString& what)
    {
        return HttpError{HttpError::Kind::Network, static_cast<int>(QNetworkReply::ProtocolFailure), what};
    }

    static HttpError closedEarly()
    {
        return HttpError{
            HttpError::Kind::Network, static_cast<int>(QNetworkReply::RemoteHostClosedError),
            QStringLiteral("The server closed the connection before the whole response arrived.")};
    }

    static QNetworkReply::NetworkError networkError(QAbstractSocket::SocketError error)
    {
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
        case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
        case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
        case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
        case QAbstractSocket::SslHandshakeFailedError: return QNetworkReply::SslHandshakeFailedError;
        default: return QNetworkReply::UnknownNetworkError;
        }
    }

    std::optional<HttpError> connectTo(const QUrl& url)
    {
        const bool tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        const quint16 port = static_cast<quint16>(url.port(tls ? 443 : 80));
        if (tls) {
            auto socket = std::make_unique<QSslSocket>();
            socket->setSslConfiguration(sslConfiguration());
            // The certificate must be valid for the host named in the URL.
            socket->connectToHostEncrypted(url.host(), port);
            const bool ok = socket->waitForEncrypted(timeoutMs());
            m_socket = std::move(socket);
            if (!ok) {
                return handshakeError();
            }
        } else {
            m_socket = std::make_unique<QTcpSocket>();
            m_socket->connectToHost(url.host(), port);
            if (!m_socket->waitForConnected(timeoutMs())) {
                return socketError();
            }
        }
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Reading in pieces of a bounded size reuses the same memory for a long answer,
        // instead of allocating (and faulting in) a buffer as large as each burst.
        m_socket->setReadBufferSize(kReadSize);
        return std::nullopt;
    }

    HttpError handshakeError() const
    {
        auto* ssl = static_cast<QSslSocket*>(m_socket.get());
        const QList<QSslError> errors = ssl->sslHandshakeErrors();
        if (m_socket->error() == QAbstractSocket::SslHandshakeFailedError || !errors.isEmpty()) {
            QString description = QStringLiteral("SSL handshake failed");
            if (!errors.isEmpty()) {
                description += QStringLiteral(": ") + errors.first().errorString();
            }
            return HttpError{HttpError::Kind::Network,
                             static_cast<int>(QNetworkReply::SslHandshakeFailedError), description};
        }
        return socketError();
    }

    std::optional<HttpError> sendRequest(const QUrl& url)
    {
        QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
        if (target.isEmpty()) {
            target = "/";
        }
        if (url.hasQuery()) {
            target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
        }
        QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
        if (host.contains(':')) {
            host = '[' + host + ']';
        }
        if (url.port() != -1) {
            host += ':' + QByteArray::number(url.port());
        }
        QByteArray message = m_request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        for (const HttpHeader& header : m_request.headers) {
            message += header.name + ": " + header.value + "\r\n";
        }
        if (!m_request.body.isEmpty() || m_request.method != "GET") {
            message += "Content-Length: " + QByteArray::number(m_request.body.size()) + "\r\n";
        }
        message += "Connection: close\r\n\r\n";
        message += m_request.body;
        if (m_socket->write(message) != message.size()) {
            return socketError();
        }
        while (m_socket->bytesToWrite() > 0) {
            if (!m_socket->waitForBytesWritten(timeoutMs())) {
                return socketError();
            }
        }
        return std::nullopt;
    }

    // Reads more bytes into the buffer; false at the end of the connection or on an error
    // (then m_readError is set, except for a plain end of the connection).
    bool fill(bool announceWait)
    {
        if (m_pos > 0) {
            // Drop what was handled; what is left is an unfinished head or framing line.
            m_buffer.remove(0, m_pos);
            m_pos = 0;
        }
        if (m_socket->bytesAvailable() == 0) {
            if (announceWait && !m_socket->waitForReadyRead(0)) {
                // Nothing is waiting: let the consumer flush before blocking.
                m_sink.onWaiting();
            }
            if (m_socket->bytesAvailable() == 0 && !m_socket->waitForReadyRead(timeoutMs()) &&
                m_socket->bytesAvailable() == 0) {
                const QAbstractSocket::SocketError error = m_socket->error();
                const bool closed = error == QAbstractSocket::RemoteHostClosedError ||
                    (error == QAbstractSocket::UnknownSocketError &&
                     m_socket->state() != QAbstractSocket::ConnectedState);
                if (!closed) {
                    m_readError = socketError();
                }
                return false;
            }
        }
        const qsizetype old = m_buffer.size();
        const qsizetype want = std::max<qsizetype>(kReadSize, m_socket->bytesAvailable());
        m_buffer.resize(old + want);
        const qint64 got = m_socket->read(m_buffer.data() + old, want);
        m_buffer.resize(old + std::max<qint64>(got, 0));
        if (got < 0) {
            m_readError = socketError();
            return false;
        }
        return true;
    }

    std::optional<HttpError> readHead(HttpResponseHead& head)
    {
        for (;;) {
            qsizetype headEnd = -1;
            qsizetype bodyStart = -1;
            for (;;) {
                const QByteArrayView pending = QByteArrayView(m_buffer).sliced(m_pos);
                // The head ends at an empty line, whether its lines end in CR LF or LF.
                const qsizetype crlf = pending.indexOf("\r\n\r\n");
                const qsizetype lf = pending.indexOf("\n\n");
                if (crlf >= 0 && (lf < 0 || crlf < lf)) {
                    headEnd = m_pos + crlf;
                    bodyStart = headEnd + 4;
                    break;
                }
                if (lf >= 0) {
                    headEnd = m_pos + lf;
                    bodyStart = headEnd + 2;
                    break;
                }
                if (pending.size() > kMaxHeadBytes) {
                    return protocolError(QStringLiteral("The server's response head is too large."));
                }
                if (!fill(false)) {
                    if (m_readError) {
                        return m_readError;
                    }
                    return protocolError(
                        QStringLiteral("The server closed the connection without a response."));
                }
            }
            const QList<QByteArray> lines = m_buffer.sliced(m_pos, headEnd - m_pos).split('\n');
            m_pos = bodyStart;
            const QByteArray statusLine = lines.value(0).trimmed();
            // "HTTP/1.1 200 OK"
            const QList<QByteArray> parts = statusLine.split(' ');
            bool numeric = false;
            const int status = parts.value(1).toInt(&numeric);
            if (!statusLine.startsWith("HTTP/1.") || !numeric || status < 100 || status > 999) {
                return protocolError(QStringLiteral("The server's answer is not HTTP."));
            }
            if (status >= 100 && status < 200) {
                continue; // an interim response; the real one follows
            }
            head.status = status;
            head.headers.clear();
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon > 0) {
                    head.headers.append(
                        HttpHeader{line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
                }
            }
            return std::nullopt;
        }
    }

    void readBody(const HttpResponseHead& head)
    {
        const QByteArray encoding = head.header("Content-Encoding").trimmed().toLower();
        if (!encoding.isEmpty() && encoding != "identity") {
            // Nothing asked for it (no Accept-Encoding is sent).
            return end(protocolError(QStringLiteral("The server sent a body in an unrequested encoding (%1).")
                                         .arg(QString::fromLatin1(encoding))));
        }
        m_sink.onHead(head);
        const bool noBody = m_request.method == "HEAD" || head.status == 204 || head.status == 304;
        const QByteArray transfer = head.header("Transfer-Encoding").toLower();
        if (noBody) {
            return end(std::nullopt);
        }
        if (transfer.contains("chunked")) {
            return readChunked();
        }
        bool lengthKnown = false;
        const qint64 length = head.header("Content-Length").trimmed().toLongLong(&lengthKnown);
        if (lengthKnown && length >= 0) {
            return readLength(length);
        }
        readToClose();
    }

    // Hands bytes of the body to the sink; false when it asked to stop.
    bool pass(const char* data, qsizetype size)
    {
        if (size == 0) {
            return true;
        }
        // No copy: the sink sees the bytes in place and copies what it keeps.
        return m_sink.onData(QByteArray::fromRawData(data, size));
    }

    // Passes what is buffered, up to `limit` bytes; false when the sink stopped.
    bool passBuffered(qint64 limit, qint64& passed)
    {
        const qsizetype n = static_cast<qsizetype>(std::min<qint64>(limit, m_buffer.size() - m_pos));
        const char* data = m_buffer.constData() + m_pos;
        m_pos += n;
        passed = n;
        return pass(data, n);
    }

    void readToClose()
    {
        for (;;) {
            qint64 passed = 0;
            if (!passBuffered(std::numeric_limits<qint64>::max(), passed)) {
                return end(std::nullopt);
            }
            if (!fill(true)) {
                return end(m_readError);
            }
        }
    }

    void readLength(qint64 remaining)
    {
        while (remaining > 0) {
            qint64 passed = 0;
            if (!passBuffered(remaining, passed)) {
                return end(std::nullopt);
            }
            remaining -= passed;
            if (remaining > 0 && !fill(true)) {
                return end(m_readError ? m_readError : closedEarly());
            }
        }
        end(std::nullopt);
    }

    // A line of the chunked framing (size line, trailer), without its line end.
    std::optional<QByteArray> framingLine()
    {
        for (;;) {
            const qsizetype lf = m_buffer.indexOf('\n', m_pos);
            if (lf >= 0) {
                QByteArray line = m_buffer.sliced(m_pos, lf - m_pos);
                m_pos = lf + 1;
                if (line.endsWith('\r')) {
                    line.chop(1);
                }
                return line;
            }
            if (m_buffer.size() - m_pos > kMaxHeadBytes || !fill(true)) {
                return std::nullopt;
            }
        }
    }

    void readChunked()
    {
        for (;;) {
            const std::optional<QByteArray> sizeLine = framingLine();
            if (!sizeLine) {
                return end(m_readError ? m_readError : closedEarly());
            }
            const qsizetype semicolon = sizeLine->indexOf(';');
            bool ok = false;
            const qint64 size =
                sizeLine->left(semicolon < 0 ? sizeLine->size() : semicolon).trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                return end(protocolError(QStringLiteral("The server sent a malformed chunked body.")));
            }
            if (size == 0) {
                // Trailers until an empty line; a server that closes instead is forgiven.
                while (const std::optional<QByteArray> trailer = framingLine()) {
                    if (trailer->isEmpty()) {
                        break;
                    }
                }
                return end(std::nullopt);
            }
            qint64 remaining = size;
            while (remaining > 0) {
                if (m_pos == m_buffer.size() && !fill(true)) {
                    return end(m_readError ? m_readError : closedEarly());
                }
                qint64 passed = 0;
                if (!passBuffered(remaining, passed)) {
                    return end(std::nullopt);
                }
                remaining -= passed;
            }
            const std::optional<QByteArray> rest = framingLine();
            if (!rest || !rest->isEmpty()) {
                return end(m_readError ? m_readError
                               : rest
                               ? protocolError(QStringLiteral("The server sent a malformed chunked body."))
                               : closedEarly());
            }
        }
    }

    void end(const std::optional<HttpError>& error)
    {
        if (m_socket) {
            m_socket->abort();
        }
        logFailure(m_request, error);
        m_sink.onEnd(error);
    }

    HttpRequest m_request;
    HttpSink& m_sink;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_buffer; // bytes read, not yet handled: m_buffer[m_pos..]
    qsizetype m_pos = 0;
    std::optional<HttpError> m_readError;
};

} // namespace

QByteArray HttpResponseHead::header(QByteArrayView name) const
{
    for (const HttpHeader& h : headers) {
        if (h.name.compare(name, Qt::CaseInsensitive) == 0) {
            return h.value;
        }
    }
    return {};
}

namespace HttpTransport {

std::optional<HttpError> checkURL(const QUrl& url)
{
    if (url.isEmpty() || !url.isValid()) {
        return HttpError{HttpError::Kind::BadURL, 0, QStringLiteral("bad URL")};
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return std::nullopt;
    }
    if (scheme == QLatin1String("http")) {
        if (isLoopbackHost(url.host())) {
            return std::nullopt;
        }
        return HttpError{HttpError::Kind::Insecure, 0,
                         QStringLiteral("refusing to send to %1 over plain http; use https "
                                        "(plain http is allowed only for localhost)")
                             .arg(url.host())};
    }
    return HttpError{HttpError::Kind::Network, QNetworkReply::ProtocolUnknownError,
                     QStringLiteral("unsupported URL")};
}

std::optional<HttpError> checkRedirect(const HttpRequest& request, const QUrl& target)
{
    if (auto failure = checkURL(target)) {
        return failure;
    }
    const bool credentials =
        std::any_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& h) {
            return h.name.compare("Authorization", Qt::CaseInsensitive) == 0;
        });
    const QUrl& from = request.url;
    const bool sameOrigin = from.scheme().compare(target.scheme(), Qt::CaseInsensitive) == 0 &&
        from.host().compare(target.host(), Qt::CaseInsensitive) == 0 &&
        from.port(from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80) ==
            target.port(target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    if (credentials && !sameOrigin) {
        return HttpError{HttpError::Kind::Insecure, 0,
                         QStringLiteral("refusing to follow a redirect to %1: this device's sign-in is "
                                        "sent only to the server it was made for")
                             .arg(target.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemovePath |
                                                         QUrl::RemoveQuery | QUrl::RemoveFragment))};
    }
    return std::nullopt;
}

std::shared_ptr<HttpTransfer> start(HttpRequest request, std::shared_ptr<HttpSink> sink)
{
    auto transfer = std::make_shared<Transfer>(std::move(request), std::move(sink));
    const bool posted = NetworkThread::instance().post([transfer] { transfer->begin(); });
    if (!posted) {
        transfer->cancel();
    }
    return transfer;
}

std::shared_ptr<HttpTransfer> send(HttpRequest request, QObject* context,
                                   std::function<void(const HttpResult&)> callback)
{
    auto* delivery = new Delivery(context, std::move(callback));
    // Delivery lives on the caller's thread; the network thread only posts to it, once.
    auto sink = std::make_shared<CollectingSink>(request.maxBodyBytes, [delivery](HttpResult result) {
        QMetaObject::invokeMethod(
            delivery, [delivery, result = std::move(result)] { delivery->deliver(result); },
            Qt::QueuedConnection);
    });
    auto transfer = start(std::move(request), sink);
    delivery->transfer = transfer;
    return transfer;
}

HttpResult sendBlocking(HttpRequest request)
{
    Q_ASSERT(!NetworkThread::instance().isCurrent());
    std::promise<HttpResult> promise;
    std::future<HttpResult> future = promise.get_future();
    auto sink = std::make_shared<CollectingSink>(
        request.maxBodyBytes, [&promise](HttpResult result) { promise.set_value(std::move(result)); });
    auto transfer = start(std::move(request), sink);
    return future.get();
}

void streamBlocking(HttpRequest request, HttpSink& sink)
{
    BlockingExchange(std::move(request), sink).run();
}

void shutdown()
{
    NetworkThread::instance().stop();
}

} // namespace HttpTransport
