// SPDX-License-Identifier: MIT
// The transport of the application: every transfer on one network thread that hosts a
// QNetworkAccessManager (start, send, sendBlocking).
#include "service/http_transport.h"

#include "service/proxy_settings.h"
#include "service/service_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

namespace {

// Proxies as the environment names them (service/proxy_settings.h), asked for each request.
class EnvironmentProxyFactory final : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        const std::optional<QUrl> proxy = proxyFor(query.url());
        if (!proxy)
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        const QString scheme = proxy->scheme().toLower();
        const QNetworkProxy::ProxyType type =
            scheme.startsWith(QLatin1String("socks")) ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy;
        // 1080 when the proxy names no port, as curl has it.
        return {QNetworkProxy(type, proxy->host(), static_cast<quint16>(proxy->port(1080)),
                              proxy->userName(QUrl::FullyDecoded), proxy->password(QUrl::FullyDecoded))};
    }
};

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
            m_manager->setProxyFactory(new EnvironmentProxyFactory);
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
            HttpTransport::logFailure(m_request, error);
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
class ResponseCollector : public HttpSink {
public:
    explicit ResponseCollector(qint64 maxBodyBytes, std::function<void(HttpResult)> done)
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

} // namespace

namespace HttpTransport {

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
    auto sink = std::make_shared<ResponseCollector>(request.maxBodyBytes, [delivery](HttpResult result) {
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
    auto sink = std::make_shared<ResponseCollector>(
        request.maxBodyBytes, [&promise](HttpResult result) { promise.set_value(std::move(result)); });
    auto transfer = start(std::move(request), sink);
    return future.get();
}

void shutdown()
{
    NetworkThread::instance().stop();
}

} // namespace HttpTransport
