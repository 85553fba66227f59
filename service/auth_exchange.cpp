// SPDX-License-Identifier: MIT
#include "service/auth_exchange.h"

#include <condition_variable>
#include <utility>

namespace AuthClient {
namespace detail {

void CallState::cancel()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        cancelled = true;
        hook = m_hook;
    }
    disconnect();
    if (hook) {
        hook();
    }
}

void CallState::setConnection(QMetaObject::Connection connection)
{
    std::lock_guard lock(m_mutex);
    m_connection = connection;
}

void CallState::disconnect()
{
    QMetaObject::Connection connection;
    {
        std::lock_guard lock(m_mutex);
        connection = std::exchange(m_connection, {});
    }
    QObject::disconnect(connection);
}

void CallState::setCancelHook(std::function<void()> hook)
{
    {
        std::lock_guard lock(m_mutex);
        m_hook = hook;
        if (!cancelled) {
            return;
        }
    }
    if (hook) {
        hook();
    }
}

} // namespace detail

namespace Exchange {
namespace {

Error cancelledError()
{
    return Error{Error::Kind::Cancelled, QStringLiteral("The request was cancelled.")};
}

Error toError(const HttpError& error)
{
    switch (error.kind) {
    case HttpError::Kind::BadURL: return Error{Error::Kind::BadURL, error.description};
    case HttpError::Kind::Cancelled: return Error{Error::Kind::Cancelled, error.description};
    case HttpError::Kind::Insecure:
    case HttpError::Kind::Network:
    case HttpError::Kind::Timeout: break;
    }
    return Error{Error::Kind::Transport, error.description};
}

// Collects one streamed transfer and lets the requesting thread wait for its end.
class CollectingSink final : public HttpSink {
public:
    void onHead(const HttpResponseHead& head) override
    {
        std::lock_guard lock(m_mutex);
        m_status = head.status;
    }

    bool onData(const QByteArray& bytes) override
    {
        std::lock_guard lock(m_mutex);
        m_body += bytes;
        return true;
    }

    void onEnd(const std::optional<HttpError>& error) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_error = error;
            m_ended = true;
        }
        m_wake.notify_all();
    }

    void abandon()
    {
        {
            std::lock_guard lock(m_mutex);
            m_abandoned = true;
        }
        m_wake.notify_all();
    }

    Result<Response> wait()
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_ended || m_abandoned; });
        if (m_abandoned) {
            return cancelledError();
        }
        if (m_error) {
            return toError(*m_error);
        }
        return Response{m_status, m_body};
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_ended = false;
    bool m_abandoned = false;
    std::optional<HttpError> m_error;
    int m_status = 0;
    QByteArray m_body;
};

HttpRequest toHttpRequest(const Request& request)
{
    HttpRequest http;
    http.method = request.method;
    http.url = request.url;
    http.headers = request.headers;
    http.body = request.body.value_or(QByteArray());
    http.timeout = request.timeout;
    return http;
}

} // namespace

Result<Response> send(const Request& request, detail::CallState* call)
{
    if (!call) {
        const HttpResult result = HttpTransport::sendBlocking(toHttpRequest(request));
        if (result.error) {
            return toError(*result.error);
        }
        return Response{result.head.status, result.body};
    }

    if (call->cancelled) {
        return cancelledError();
    }
    auto sink = std::make_shared<CollectingSink>();
    std::shared_ptr<HttpTransfer> transfer = HttpTransport::start(toHttpRequest(request), sink);
    call->setCancelHook([transfer, sink] {
        transfer->cancel();
        sink->abandon();
    });
    Result<Response> result = sink->wait();
    call->setCancelHook({});
    return result;
}

} // namespace Exchange
} // namespace AuthClient
