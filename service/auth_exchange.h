// SPDX-License-Identifier: MIT
#pragma once

// Internal to AuthClient: one request/response exchange on the shared transport, and the
// shared state of an asynchronous call.

#include "service/auth_client.h"
#include "service/http_transport.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace AuthClient {
namespace detail {

// Sender of the queued signal that carries a finished call to its receiver's thread.
class CallNotifier : public QObject {
    Q_OBJECT
signals:
    void ready();
};

struct CallState {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    std::unique_ptr<CallNotifier> notifier = std::make_unique<CallNotifier>();

    // Cancels the transfer that is running, if any, and marks the call cancelled.
    void cancel();

    // The queued connection that delivers the result; cut by cancel() and disconnect().
    void setConnection(QMetaObject::Connection connection);
    void disconnect();

    // What cancel() does to the exchange in flight (abort the transfer, end the wait).
    // Runs at once when the call is already cancelled. An empty hook clears it.
    void setCancelHook(std::function<void()> hook);

private:
    std::mutex m_mutex;
    std::function<void()> m_hook;
    QMetaObject::Connection m_connection;
};

} // namespace detail

namespace Exchange {

struct Request {
    QByteArray method = "GET";
    QUrl url;
    QList<HttpHeader> headers;
    // Absent: no body at all (and no Content-Type).
    std::optional<QByteArray> body;
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct Response {
    int status = 0; // 0 when the answer is not HTTP
    QByteArray body;
};

// Sends the request and waits for the whole answer on the calling thread (never the
// transport's network thread). With a call, AuthClient::Call::cancel() ends the wait at
// once with Error::Kind::Cancelled.
Result<Response> send(const Request& request, detail::CallState* call);

} // namespace Exchange
} // namespace AuthClient
