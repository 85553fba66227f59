// SPDX-License-Identifier: MIT
#include "service/http_transport.h"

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
#include <QThread>

#include <future>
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
    if (!extra.isEmpty()) {
        // Adding certificates turns off Qt's on-demand loading of the system roots,
        // so the system ones are listed explicitly.
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    }
    return configuration;
}

bool isTransportFailure(QNetworkReply::NetworkError error)
{
    const int code = static_cast<int>(error);
    return (code > 0 && code < 200) || error == QNetworkReply::ProtocolUnknownError
        || error == QNetworkReply::ProtocolFailure;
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
    // Rebuilt only when SSL_CERT_FILE / SSL_CERT_DIR change, since loading the system
    // roots is not free.
    const QSslConfiguration& ssl()
    {
        const QByteArray key = qgetenv("SSL_CERT_FILE") + '\0' + qgetenv("SSL_CERT_DIR");
        if (!m_ssl || key != m_sslKey) {
            if (m_ssl && m_manager) {
                // Cached connections keep the configuration they were made with.
                m_manager->clearConnectionCache();
            }
            m_ssl = makeSslConfiguration();
            m_sslKey = key;
        }
        return *m_ssl;
    }
    // Transfers in flight, aborted when the thread stops. Raw pointers: each leaves the
    // set in its finished handler, before it is deleted.
    std::set<QNetworkReply*> replies;

private:
    QNetworkAccessManager* m_manager = nullptr;
    // Made on the first https request: it loads the TLS backend, which plain http to a
    // local server does not need.
    std::optional<QSslConfiguration> m_ssl;
    QByteArray m_sslKey;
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
    template <typename F>
    bool post(F&& f)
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
        QObject::connect(reply, &QNetworkReply::redirected, reply, [self](const QUrl& target) {
            self->redirected(target);
        });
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
        if (auto failure = HttpTransport::checkURL(target)) {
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
                endOnce(HttpError{HttpError::Kind::Network, static_cast<int>(error),
                                  reply->errorString()});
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
        if (!m_stopped && lengthKnown && reply->rawHeader("Content-Encoding").isEmpty()
            && m_received < expected) {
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
        if (m_context && t && !t->isCancelled() && !(result.error && result.error->kind == HttpError::Kind::Cancelled)) {
            m_callback(result);
        }
        delete this;
    }

private:
    QPointer<QObject> m_context;
    std::function<void(const HttpResult&)> m_callback;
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

void shutdown()
{
    NetworkThread::instance().stop();
}

} // namespace HttpTransport
