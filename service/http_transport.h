// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QObject;

// The one HTTP transport for every request to the service.
//
// All transfers run on a single network thread that hosts one QNetworkAccessManager.
// Rules applied to every request, before anything is sent:
//   * https:// is verified against the system CAs plus the certificates named by
//     SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR (a directory of PEM files).
//   * http:// is accepted only for a loopback host (isLoopbackHost, service/loopback.h:
//     127.0.0.0/8, ::1, localhost); any other host ends the request at once with
//     HttpError::Kind::Insecure, since bearer tokens and passwords must not cross a
//     network in the clear. Redirects are checked by the same rule.
//   * https:// goes through the proxy the environment names (https_proxy, no_proxy; see
//     service/proxy_settings.h); plain http never does.
//   * HttpRequest::timeout bounds the wait for data (connecting, the head, and every gap
//     between body bytes); when it passes the request ends with Kind::Timeout.
//
// Four ways to use it:
//   * HttpTransport::start(request, sink): streaming. The sink is called on the network
//     thread: onHead once (for an HTTP response), onData for every piece of body, then
//     onEnd exactly once. Used by the answer stream.
//   * HttpTransport::streamBlocking(request, sink): streaming on the calling thread, for
//     a thread without an event loop that consumes the body itself (the command line's
//     ask). It runs libcurl on the calling thread (no network thread, no hand-over of
//     the body between threads) under the same rules, following redirects as start()
//     does. The sink gets the same calls as with start(), on the calling thread, plus
//     onWaiting() whenever every byte received so far has been handed over and the next
//     read would wait. Returns after onEnd.
//   * HttpTransport::send(request, context, callback): the whole response, delivered to
//     `callback` by a queued call on `context`'s thread. If the returned transfer is
//     cancelled on that thread, or `context` is destroyed, the callback never runs.
//   * HttpTransport::sendBlocking(request): the whole response, waiting on the calling
//     thread (for threads without an event loop, such as the command line's background
//     task). Needs nothing of the main thread. Never call it on the network thread.
//
// HttpTransfer::cancel() may be called from any thread: it aborts the network transfer.
// After it returns the sink gets no further onHead/onData and only one last
// onEnd(Kind::Cancelled), for cleaning up; the callback of send() is not run.

struct HttpHeader {
    QByteArray name;
    QByteArray value;
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<HttpHeader> headers;
    QByteArray body;
    // Longest wait for data; zero or negative means no limit.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    // For send()/sendBlocking(): stop reading once the body holds more than this many
    // bytes (the transfer is aborted; the body keeps its first maxBodyBytes + 1 bytes and
    // HttpResult::truncated is set). Negative: no cap.
    qint64 maxBodyBytes = -1;
};

struct HttpError {
    enum class Kind {
        BadURL,    // the URL is empty or not valid
        Insecure,  // plain http to a host that is not loopback; nothing was sent
        Network,   // connection, TLS, protocol failure, unsupported scheme
        Timeout,   // no data within HttpRequest::timeout
        Cancelled, // HttpTransfer::cancel() was called
    };
    Kind kind = Kind::Network;
    int code = 0;        // QNetworkReply::NetworkError for Network, else 0
    QString description; // shown to the user unchanged
};

struct HttpResponseHead {
    int status = 0; // 0 when the response is not HTTP
    QList<HttpHeader> headers;
    // Case-insensitive lookup; empty when the header is absent.
    QByteArray header(QByteArrayView name) const;
};

struct HttpResult {
    std::optional<HttpError> error; // set when the request failed; head/body then unset
    HttpResponseHead head;
    QByteArray body;
    bool truncated = false; // maxBodyBytes was reached
};

// Receives the events of one streaming transfer, on the network thread.
class HttpSink {
public:
    virtual ~HttpSink() = default;
    virtual void onHead(const HttpResponseHead& head) = 0;
    // Return false to stop: the transfer is aborted and onEnd(std::nullopt) follows.
    virtual bool onData(const QByteArray& bytes) = 0;
    // Exactly once, last; std::nullopt for a normal end of the body.
    virtual void onEnd(const std::optional<HttpError>& error) = 0;
    // streamBlocking() only: nothing more has arrived yet; the next read waits for the
    // network. A consumer that batches its output flushes it here.
    virtual void onWaiting() {}
};

class HttpTransfer {
public:
    virtual ~HttpTransfer() = default;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};

namespace HttpTransport {

std::shared_ptr<HttpTransfer> start(HttpRequest request, std::shared_ptr<HttpSink> sink);

std::shared_ptr<HttpTransfer> send(HttpRequest request, QObject* context,
                                   std::function<void(const HttpResult&)> callback);

HttpResult sendBlocking(HttpRequest request);

void streamBlocking(HttpRequest request, HttpSink& sink);

// The check applied to every URL before sending; absent when the URL may be used.
std::optional<HttpError> checkURL(const QUrl& url);

// The check applied to every redirect of `request` to `target`: checkURL(), and a request
// that carries credentials (an Authorization header) is not taken to another origin
// (scheme, host and port), so a redirect cannot hand this device's token to another server.
std::optional<HttpError> checkRedirect(const HttpRequest& request, const QUrl& target);

// Logs why a request failed (tolvane.http): its method and where it went, without the
// query (which could carry a code), any header (the bearer token) or the body (passwords).
// Nothing for a success or a cancelled request.
void logFailure(const HttpRequest& request, const std::optional<HttpError>& error);

// Stops the network thread (pending transfers are aborted without callbacks). Called
// automatically at exit; safe to call more than once.
void shutdown();

} // namespace HttpTransport
