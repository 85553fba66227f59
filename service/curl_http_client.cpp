// SPDX-License-Identifier: MIT
// HttpTransport::streamBlocking(): one request read on the calling thread with libcurl,
// for the command line's ask. No network thread and no hand-over of the body between
// threads. Redirects are followed here, not by curl, so that every hop passes the same
// checks (checkURL, checkRedirect) before anything is sent to it.
#include "service/http_transport.h"

#include "service/curl_library.h"
#include "service/proxy_settings.h"
#include "service/service_log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>

#include <algorithm>
#include <climits>
#include <mutex>

namespace {

constexpr int kMaxRedirects = 50;
// curl's receive buffer: a long answer reuses the same memory instead of a buffer as
// large as each burst.
constexpr long kReadBufferBytes = 64 * 1024;
// Without a time limit the wait is still cut into slices, so curl's own timers run.
constexpr int kUnlimitedWaitSliceMs = 1000;

// The certificates named by SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR (folders of PEM
// files, separated by ':'), as one PEM text, empty when neither names any. Given to curl
// as its CA bundle, it takes the place of the system bundle file; the system CAs still
// count through curl's CA folder (Debian's /etc/ssl/certs), and where curl has no such
// folder the system bundle is put in front. Read again only when the variables change.
QByteArray extraCertificates(const CurlLibrary& curl, CURL* easy)
{
    static std::mutex mutex;
    static QByteArray cachedKey;
    static QByteArray cached;
    static bool made = false;
    const QByteArray key = qgetenv("SSL_CERT_FILE") + '\0' + qgetenv("SSL_CERT_DIR");
    std::lock_guard lock(mutex);
    if (made && key == cachedKey)
        return cached;
    QByteArray pem;
    auto add = [&pem](const QString& path) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            pem += file.readAll();
            pem += '\n';
        }
    };
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty() && QFileInfo(file).isFile())
        add(file);
    const QString dirs = qEnvironmentVariable("SSL_CERT_DIR");
    for (const QString& part : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        for (const QFileInfo& info : QDir(part).entryInfoList(QDir::Files | QDir::Readable, QDir::Name))
            add(info.absoluteFilePath());
    const char* systemFolder = nullptr;
    const char* systemBundle = nullptr;
    curl.easy_getinfo(easy, CURLINFO_CAPATH, &systemFolder);
    curl.easy_getinfo(easy, CURLINFO_CAINFO, &systemBundle);
    if (!pem.isEmpty() && (!systemFolder || !*systemFolder) && systemBundle && *systemBundle) {
        const QByteArray extra = pem;
        pem.clear();
        add(QString::fromLocal8Bit(systemBundle));
        pem += extra;
    }
    if (!file.isEmpty() || !dirs.isEmpty())
        qCInfo(lcHttp).noquote() << "trusting" << pem.count("-----BEGIN CERTIFICATE-----")
                                 << "certificates from SSL_CERT_FILE" << file << "and SSL_CERT_DIR" << dirs
                                 << "besides the system's";
    cached = pem;
    cachedKey = key;
    made = true;
    return cached;
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpError timeoutError()
{
    return HttpError{HttpError::Kind::Timeout, static_cast<int>(QNetworkReply::TimeoutError),
                     QStringLiteral("The request timed out.")};
}

HttpError protocolError(const QString& what)
{
    return HttpError{HttpError::Kind::Network, static_cast<int>(QNetworkReply::ProtocolFailure), what};
}

HttpError closedEarly()
{
    return HttpError{HttpError::Kind::Network, static_cast<int>(QNetworkReply::RemoteHostClosedError),
                     QStringLiteral("The server closed the connection before the whole response arrived.")};
}

class CurlExchange {
public:
    CurlExchange(const CurlLibrary& curl, HttpRequest request, HttpSink& sink)
        : m_curl(curl), m_request(std::move(request)), m_sink(sink)
    {
    }

    void run()
    {
        QUrl url = m_request.url;
        for (int hop = 0;; ++hop) {
            if (auto failure = HttpTransport::checkURL(url))
                return end(*failure);
            const Hop result = transfer(url);
            if (!result.redirect)
                return end(result.error);
            if (hop + 1 >= kMaxRedirects)
                return end(HttpError{HttpError::Kind::Network, QNetworkReply::TooManyRedirectsError,
                                     QStringLiteral("Too many redirects")});
            if (auto refused = HttpTransport::checkRedirect(m_request, *result.redirect))
                return end(*refused);
            if (m_status == 303 || ((m_status == 301 || m_status == 302) && m_request.method == "POST")) {
                // As browsers and Qt do: the repeated request is a GET without body.
                m_request.method = "GET";
                m_request.body.clear();
                m_request.headers.removeIf([](const HttpHeader& h) {
                    return h.name.compare("Content-Type", Qt::CaseInsensitive) == 0;
                });
            }
            url = *result.redirect;
        }
    }

private:
    void end(const std::optional<HttpError>& error)
    {
        HttpTransport::logFailure(m_request, error);
        m_sink.onEnd(error);
    }

    struct Hop {
        std::optional<HttpError> error; // the end of the request, unless it redirects
        std::optional<QUrl> redirect;
    };

    // The state of one hop.
    void reset()
    {
        m_head = HttpResponseHead{};
        m_status = 0;
        m_headDone = false;
        m_redirect.reset();
        m_ownError.reset();
        m_sinkStopped = false;
        m_passedSinceWait = false;
        m_errorText[0] = '\0';
    }

    int timeoutMs() const
    {
        return m_request.timeout.count() > 0 ? static_cast<int>(m_request.timeout.count()) : 0;
    }

    Hop transfer(const QUrl& url)
    {
        reset();
        m_url = url;
        CURL* easy = m_curl.easy_init();
        CURLM* multi = m_curl.multi_init();
        if (!easy || !multi) {
            m_curl.easy_cleanup(easy);
            m_curl.multi_cleanup(multi);
            return {HttpError{HttpError::Kind::Network, QNetworkReply::UnknownNetworkError,
                              QStringLiteral("could not start a request")},
                    std::nullopt};
        }
        const QByteArray encodedUrl = url.toEncoded();
        curl_slist* headers = requestHeaders();
        const std::optional<QUrl> proxy = proxyFor(url);
        const QByteArray proxyUrl = proxy ? proxy->toEncoded() : QByteArray();
        const QByteArray extraCas =
            url.scheme() == QLatin1String("https") ? extraCertificates(m_curl, easy) : QByteArray();
        m_viaProxy = proxy.has_value();

        m_curl.easy_setopt(easy, CURLOPT_URL, encodedUrl.constData());
        m_curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        m_curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        m_curl.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        m_curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        m_curl.easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        m_curl.easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBufferBytes);
        m_curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorText);
        m_curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        m_curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeaderLine);
        m_curl.easy_setopt(easy, CURLOPT_HEADERDATA, this);
        m_curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlExchange::onBody);
        m_curl.easy_setopt(easy, CURLOPT_WRITEDATA, this);
        m_curl.easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlExchange::onConnected);
        m_curl.easy_setopt(easy, CURLOPT_PREREQDATA, this);
        if (timeoutMs() > 0)
            m_curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs()));
        // The proxy is the one proxyFor() names, or none; curl's own reading of the
        // environment is not used.
        m_curl.easy_setopt(easy, CURLOPT_PROXY, proxyUrl.constData());
        m_curl.easy_setopt(easy, CURLOPT_NOPROXY, "");
        m_curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!extraCas.isEmpty()) {
            curl_blob blob{const_cast<char*>(extraCas.constData()), static_cast<size_t>(extraCas.size()),
                           CURL_BLOB_COPY};
            m_curl.easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }
        if (m_request.method == "GET" && m_request.body.isEmpty()) {
            m_curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (m_request.method == "HEAD") {
            m_curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            m_curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(m_request.body.size()));
            m_curl.easy_setopt(easy, CURLOPT_POSTFIELDS, m_request.body.constData());
            if (m_request.method != "POST")
                m_curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_request.method.constData());
        }

        m_activity.start();
        m_curl.multi_add_handle(multi, easy);
        const std::optional<CURLcode> code = drive(multi);
        m_curl.multi_remove_handle(multi, easy);
        m_curl.easy_cleanup(easy);
        m_curl.multi_cleanup(multi);
        m_curl.slist_free_all(headers);

        if (m_redirect)
            return {std::nullopt, m_redirect};
        if (!code)
            return {timeoutError(), std::nullopt};
        if (m_ownError)
            return {m_ownError, std::nullopt};
        if (m_sinkStopped || *code == CURLE_OK)
            return {std::nullopt, std::nullopt};
        return {errorFor(*code), std::nullopt};
    }

    // Runs the transfer to its end; absent when no data came within the time-out.
    std::optional<CURLcode> drive(CURLM* multi)
    {
        for (;;) {
            int running = 0;
            m_curl.multi_perform(multi, &running);
            if (running == 0)
                break;
            int ready = 0;
            if (m_passedSinceWait) {
                // Everything received so far is handed over: let the consumer flush before
                // waiting, unless more is already there.
                m_curl.multi_poll(multi, nullptr, 0, 0, &ready);
                if (ready > 0)
                    continue;
                m_passedSinceWait = false;
                m_sink.onWaiting();
            }
            int waitMs = kUnlimitedWaitSliceMs;
            if (timeoutMs() > 0) {
                const qint64 left = timeoutMs() - m_activity.elapsed();
                if (left <= 0)
                    return std::nullopt;
                waitMs = static_cast<int>(std::min<qint64>(left, INT_MAX));
            }
            m_curl.multi_poll(multi, nullptr, 0, waitMs, &ready);
        }
        int queued = 0;
        while (CURLMsg* message = m_curl.multi_info_read(multi, &queued))
            if (message->msg == CURLMSG_DONE)
                return message->data.result;
        return CURLE_OK;
    }

    curl_slist* requestHeaders() const
    {
        curl_slist* list = nullptr;
        bool accept = false;
        bool contentType = false;
        for (const HttpHeader& header : m_request.headers) {
            accept = accept || header.name.compare("Accept", Qt::CaseInsensitive) == 0;
            contentType = contentType || header.name.compare("Content-Type", Qt::CaseInsensitive) == 0;
            list = m_curl.slist_append(list, (header.name + ": " + header.value).constData());
        }
        // Only the headers the request names: none of curl's defaults, and no wait for a
        // "100 Continue" before the body.
        if (!accept)
            list = m_curl.slist_append(list, "Accept:");
        if (!contentType)
            list = m_curl.slist_append(list, "Content-Type:");
        list = m_curl.slist_append(list, "Expect:");
        return list;
    }

    static int onConnected(void* self, char*, char*, int, int)
    {
        // The connection is made: the wait for the answer starts now.
        static_cast<CurlExchange*>(self)->m_activity.restart();
        return CURL_PREREQFUNC_OK;
    }

    static size_t onHeaderLine(char* data, size_t, size_t size, void* self)
    {
        return static_cast<CurlExchange*>(self)->headerLine(
                   QByteArrayView(data, static_cast<qsizetype>(size)))
            ? size
            : 0;
    }

    // One line of a response head; false aborts the transfer.
    bool headerLine(QByteArrayView line)
    {
        m_activity.restart();
        if (m_headDone)
            return true; // trailers after a chunked body
        const QByteArray text = line.trimmed().toByteArray();
        if (text.startsWith("HTTP/")) {
            // A new response: an interim one (1xx) is replaced by the next.
            const QList<QByteArray> parts = text.split(' ');
            m_status = parts.value(1).toInt();
            m_head = HttpResponseHead{};
            m_head.status = m_status;
            return true;
        }
        if (!text.isEmpty()) {
            const qsizetype colon = text.indexOf(':');
            if (colon > 0)
                m_head.headers.append(HttpHeader{text.left(colon).trimmed(), text.mid(colon + 1).trimmed()});
            return true;
        }
        if (m_status >= 100 && m_status < 200)
            return true;
        m_headDone = true;
        const QByteArray location = m_head.header("Location");
        if (isRedirect(m_status) && !location.isEmpty()) {
            // Its body is not wanted: the transfer stops here.
            m_redirect = m_url.resolved(QUrl::fromEncoded(location));
            return false;
        }
        const QByteArray encoding = m_head.header("Content-Encoding").trimmed().toLower();
        if (!encoding.isEmpty() && encoding != "identity") {
            // Nothing asked for it (no Accept-Encoding is sent).
            m_ownError =
                protocolError(QStringLiteral("The server sent a body in an unrequested encoding (%1).")
                                  .arg(QString::fromLatin1(encoding)));
            return false;
        }
        m_sink.onHead(m_head);
        return true;
    }

    static size_t onBody(char* data, size_t, size_t size, void* self)
    {
        auto* exchange = static_cast<CurlExchange*>(self);
        exchange->m_activity.restart();
        if (size == 0)
            return 0;
        // No copy: the sink sees the bytes in place and copies what it keeps.
        if (!exchange->m_sink.onData(QByteArray::fromRawData(data, static_cast<qsizetype>(size)))) {
            exchange->m_sinkStopped = true;
            return 0;
        }
        exchange->m_passedSinceWait = true;
        return size;
    }

    HttpError errorFor(CURLcode code) const
    {
        const QString detail = QString::fromUtf8(m_errorText[0] ? m_errorText : m_curl.easy_strerror(code));
        switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {HttpError::Kind::Network, QNetworkReply::ProxyNotFoundError, detail};
        case CURLE_COULDNT_RESOLVE_HOST:
            return {HttpError::Kind::Network, QNetworkReply::HostNotFoundError,
                    QStringLiteral("Host %1 not found").arg(m_request.url.host())};
        case CURLE_COULDNT_CONNECT:
            if (m_viaProxy)
                return {HttpError::Kind::Network, QNetworkReply::ProxyConnectionRefusedError,
                        QStringLiteral("Connection to the proxy refused")};
            return {HttpError::Kind::Network, QNetworkReply::ConnectionRefusedError,
                    QStringLiteral("Connection refused")};
        case CURLE_OPERATION_TIMEDOUT: return timeoutError();
        case CURLE_PARTIAL_FILE: return closedEarly();
        case CURLE_GOT_NOTHING:
            return protocolError(QStringLiteral("The server closed the connection without a response."));
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
            return protocolError(QStringLiteral("The server's answer is not HTTP."));
        case CURLE_RECV_ERROR:
            if (detail.contains(QLatin1String("chunk"), Qt::CaseInsensitive))
                return protocolError(QStringLiteral("The server sent a malformed chunked body."));
            return m_headDone
                ? closedEarly()
                : HttpError{HttpError::Kind::Network, QNetworkReply::RemoteHostClosedError, detail};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return {HttpError::Kind::Network, QNetworkReply::SslHandshakeFailedError,
                    QStringLiteral("SSL handshake failed: ") + detail};
        default: return {HttpError::Kind::Network, QNetworkReply::UnknownNetworkError, detail};
        }
    }

    const CurlLibrary& m_curl;
    HttpRequest m_request;
    HttpSink& m_sink;
    QUrl m_url; // of this hop
    HttpResponseHead m_head;
    int m_status = 0;
    bool m_headDone = false;
    bool m_viaProxy = false;
    std::optional<QUrl> m_redirect;
    std::optional<HttpError> m_ownError;
    bool m_sinkStopped = false;
    bool m_passedSinceWait = false;
    QElapsedTimer m_activity; // since the last sign of the server (connected, head, body)
    char m_errorText[CURL_ERROR_SIZE] = {};
};

} // namespace

namespace HttpTransport {

void streamBlocking(HttpRequest request, HttpSink& sink)
{
    const Outcome<const CurlLibrary*, QString> curl = curlLibrary();
    if (!curl)
        return sink.onEnd(
            HttpError{HttpError::Kind::Network, QNetworkReply::UnknownNetworkError, curl.error()});
    CurlExchange(**curl, std::move(request), sink).run();
}

} // namespace HttpTransport
