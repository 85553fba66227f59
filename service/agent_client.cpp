// SPDX-License-Identifier: MIT
#include "service/agent_client.h"

#include "service/event_stream.h"
#include "service/http_transport.h"
#include "service/service_url.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <variant>

struct AskStream::Channel {
    std::mutex mutex;
    std::condition_variable changed;
    // Waiting events are queue[head..]; whole batches change hands by swapping vectors,
    // so an event is moved once from the parser to its reader.
    std::vector<AskEvent> queue;
    size_t head = 0;
    bool ended = false;
    bool cancelled = false;
    std::optional<AgentError> error;
    AskStream* receiver = nullptr; // Signals mode only; cleared by ~AskStream
    bool drainPosted = false;

    void push(std::vector<AskEvent>& batch)
    {
        {
            std::lock_guard lock(mutex);
            if (cancelled || ended) {
                batch.clear();
                return;
            }
            if (head == queue.size()) {
                queue.clear();
                head = 0;
                queue.swap(batch);
            } else {
                queue.insert(queue.end(), std::make_move_iterator(batch.begin()),
                             std::make_move_iterator(batch.end()));
            }
            notifyLocked();
        }
        batch.clear();
        changed.notify_all();
    }

    void end(std::optional<AgentError> why)
    {
        {
            std::lock_guard lock(mutex);
            if (ended) {
                return;
            }
            ended = true;
            error = std::move(why);
            notifyLocked();
        }
        changed.notify_all();
    }

    bool isCancelled()
    {
        std::lock_guard lock(mutex);
        return cancelled;
    }

    bool hasWaitingLocked() const { return head < queue.size(); }

    // Moves the waiting events to the end of `out`; the caller holds the lock.
    void takeLocked(std::vector<AskEvent>& out)
    {
        if (out.empty() && head == 0) {
            out.swap(queue);
        } else {
            out.insert(out.end(), std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(head)),
                       std::make_move_iterator(queue.end()));
        }
        queue.clear();
        head = 0;
    }

private:
    // Posting under the lock keeps the receiver alive: its destructor takes the lock to
    // clear `receiver`, and events already posted to it die with it.
    void notifyLocked()
    {
        if (receiver && !cancelled && !drainPosted) {
            drainPosted = true;
            AskStream* target = receiver;
            QMetaObject::invokeMethod(target, [target] { target->drain(); }, Qt::QueuedConnection);
        }
    }
};

namespace {

AgentError cancelledError()
{
    return AgentError{QStringLiteral("Cancelled"), 0, QStringLiteral("cancelled"), true};
}

AgentError fromTransport(const HttpError& error)
{
    switch (error.kind) {
    case HttpError::Kind::BadURL: return AgentError{QStringLiteral("URL"), 0, error.description, false};
    case HttpError::Kind::Cancelled: return cancelledError();
    case HttpError::Kind::Insecure:
    case HttpError::Kind::Network:
    case HttpError::Kind::Timeout: break;
    }
    return AgentError{QStringLiteral("Transport"), error.code, error.description, false};
}

// The body of a response whose status is not 200, read up to just over the limit.
class FailureBody {
public:
    // False once the limit is passed and reading should stop.
    bool append(const QByteArray& bytes)
    {
        m_body += bytes;
        if (m_body.size() > AgentClient::kFailureBodyLimit) {
            m_body.truncate(AgentClient::kFailureBodyLimit + 1);
            return false;
        }
        return true;
    }
    const QByteArray& bytes() const { return m_body; }

private:
    QByteArray m_body;
};

// The ask's HTTP request, or the error that ends the stream before anything is sent.
std::variant<HttpRequest, AgentError> makeHttpRequest(const AskRequest& request, const AgentConfig& config,
                                                      std::chrono::milliseconds timeout)
{
    const std::optional<QUrl> url = AgentClient::askURL(config.serverURL);
    if (!url) {
        return AgentError{QStringLiteral("URL"), 0, QStringLiteral("bad URL"), false};
    }
    HttpRequest http;
    http.method = "POST";
    http.url = *url;
    http.headers = {
        {"Content-Type", "application/json"},
        {"Authorization", "Bearer " + config.token.toUtf8()},
        {"Accept", "text/event-stream"},
    };
    http.body = request.toJson();
    http.timeout = timeout;
    return http;
}

// For askBlocking(): parses the body on the reading thread straight into the handler.
class BlockingAskSink final : public HttpSink {
public:
    explicit BlockingAskSink(AskHandler& handler) : m_handler(handler) {}

    void onHead(const HttpResponseHead& head) override
    {
        m_status = head.status;
        m_failed = head.status != 200 && head.status != 0;
    }

    bool onData(const QByteArray& bytes) override
    {
        if (m_failed) {
            return m_failure.append(bytes);
        }
        m_parser.feed(bytes, m_handler);
        return true;
    }

    void onWaiting() override
    {
        if (!m_failed) {
            m_handler.onWaiting();
        }
    }

    void onEnd(const std::optional<HttpError>& error) override
    {
        if (error) {
            result = fromTransport(*error);
        } else if (m_failed) {
            result = AgentClient::failure(m_status, m_failure.bytes());
        } else {
            m_parser.finish(m_handler);
        }
    }

    std::optional<AgentError> result;

private:
    AskHandler& m_handler;
    EventStreamParser m_parser;
    FailureBody m_failure;
    int m_status = 0;
    bool m_failed = false;
};

// Runs on the network thread: parses the body as it arrives and fills the channel.
class AskSink final : public HttpSink {
public:
    explicit AskSink(std::shared_ptr<AskStream::Channel> channel) : m_channel(std::move(channel)) {}

    void onHead(const HttpResponseHead& head) override
    {
        m_status = head.status;
        m_failed = head.status != 200 && head.status != 0;
    }

    bool onData(const QByteArray& bytes) override
    {
        if (m_failed) {
            return m_failure.append(bytes);
        }
        m_parser.feed(bytes, m_batch);
        if (!m_batch.empty()) {
            m_channel->push(m_batch);
        }
        return !m_channel->isCancelled();
    }

    void onEnd(const std::optional<HttpError>& error) override
    {
        if (error) {
            m_channel->end(fromTransport(*error));
            return;
        }
        if (m_failed) {
            m_channel->end(AgentClient::failure(m_status, m_failure.bytes()));
            return;
        }
        m_parser.finish(m_batch);
        if (!m_batch.empty()) {
            m_channel->push(m_batch);
        }
        m_channel->end(std::nullopt);
    }

private:
    std::shared_ptr<AskStream::Channel> m_channel;
    EventStreamParser m_parser;
    std::vector<AskEvent> m_batch;
    FailureBody m_failure;
    int m_status = 0;
    bool m_failed = false;
};

} // namespace

struct AgentClientAccess {
    static std::unique_ptr<AskStream> make(AskStream::Delivery delivery,
                                           std::shared_ptr<AskStream::Channel> channel)
    {
        return std::unique_ptr<AskStream>(new AskStream(delivery, std::move(channel)));
    }
    static void setTransfer(AskStream& stream, std::shared_ptr<HttpTransfer> transfer)
    {
        stream.m_transfer = std::move(transfer);
    }
};

QByteArray AskRequest::toJson() const
{
    QJsonObject object;
    object.insert(QLatin1String("text"), text);
    const std::pair<const char*, const std::optional<QString>*> optionals[] = {
        {"selection", &selection}, {"before", &before}, {"after", &after},   {"app", &app},
        {"copied", &copied},       {"draft", &draft},   {"adjust", &adjust},
    };
    for (const auto& [key, value] : optionals) {
        if (*value) {
            object.insert(QLatin1String(key), **value);
        }
    }
    object.insert(QLatin1String("device"), device);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

AskStream::AskStream(Delivery delivery, std::shared_ptr<Channel> channel)
    : m_delivery(delivery), m_channel(std::move(channel))
{
}

AskStream::~AskStream()
{
    cancel();
    std::lock_guard lock(m_channel->mutex);
    m_channel->receiver = nullptr;
}

void AskStream::cancel()
{
    if (m_cancelled) {
        return;
    }
    m_cancelled = true;
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->cancelled = true;
        if (!m_channel->ended) {
            m_channel->ended = true;
            m_channel->error = cancelledError();
        }
    }
    m_channel->changed.notify_all();
    if (m_transfer) {
        m_transfer->cancel();
    }
}

std::optional<AskEvent> AskStream::next()
{
    Channel& c = *m_channel;
    std::unique_lock lock(c.mutex);
    c.changed.wait(lock, [&] { return c.hasWaitingLocked() || c.ended; });
    if (c.cancelled || !c.hasWaitingLocked()) {
        return std::nullopt;
    }
    AskEvent event = std::move(c.queue[c.head++]);
    if (c.head == c.queue.size()) {
        c.queue.clear();
        c.head = 0;
    }
    return event;
}

bool AskStream::takeAvailable(std::vector<AskEvent>& out)
{
    Channel& c = *m_channel;
    std::unique_lock lock(c.mutex);
    c.changed.wait(lock, [&] { return c.hasWaitingLocked() || c.ended; });
    if (c.cancelled || !c.hasWaitingLocked()) {
        return false;
    }
    c.takeLocked(out);
    return true;
}

bool AskStream::hasWaitingEvent() const
{
    std::lock_guard lock(m_channel->mutex);
    return !m_channel->cancelled && m_channel->hasWaitingLocked();
}

std::optional<AgentError> AskStream::error() const
{
    std::lock_guard lock(m_channel->mutex);
    return m_channel->error;
}

void AskStream::drain()
{
    std::vector<AskEvent> events;
    bool ended = false;
    std::optional<AgentError> error;
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->drainPosted = false;
        m_channel->takeLocked(events);
        ended = m_channel->ended;
        error = m_channel->error;
    }
    QPointer<AskStream> self(this);
    for (const AskEvent& e : events) {
        if (m_cancelled) {
            return;
        }
        emit event(e);
        if (!self) {
            return; // a slot deleted the stream
        }
    }
    if (ended && !m_cancelled && !m_endSignalled) {
        m_endSignalled = true;
        if (error) {
            emit failed(*error);
        } else {
            emit finished();
        }
    }
}

namespace AgentClient {

std::optional<QUrl> askURL(const QString& serverURL)
{
    QUrl url(serverURL, QUrl::StrictMode);
    if (serverURL.isEmpty() || !url.isValid()) {
        return std::nullopt;
    }
    return withServicePath(url, QStringLiteral("v1/ask"));
}

AgentError failure(int status, const QByteArray& body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    QString message;
    if (status == 401) {
        message = QStringLiteral("This computer is signed out. Open Tolvane and sign in again.");
    } else if (status == 402) {
        message = QStringLiteral("You've reached today's limit. It resets at midnight.");
    } else if (doc.isObject() && doc.object().value(QLatin1String("error")).isString()) {
        message = doc.object().value(QLatin1String("error")).toString();
    } else {
        message = QStringLiteral("Server returned HTTP %1").arg(status);
    }
    return AgentError{QStringLiteral("Agent"), status, message, false};
}

std::unique_ptr<AskStream> ask(const AskRequest& request, const AgentConfig& config,
                               AskStream::Delivery delivery, std::chrono::milliseconds timeout)
{
    static const bool registered = [] {
        qRegisterMetaType<AskEvent>();
        qRegisterMetaType<AgentError>();
        return true;
    }();
    Q_UNUSED(registered);

    auto channel = std::make_shared<AskStream::Channel>();
    auto stream = AgentClientAccess::make(delivery, channel);
    if (delivery == AskStream::Delivery::Signals) {
        channel->receiver = stream.get();
    }

    auto http = makeHttpRequest(request, config, timeout);
    if (auto* error = std::get_if<AgentError>(&http)) {
        channel->end(std::move(*error));
        return stream;
    }
    AgentClientAccess::setTransfer(
        *stream,
        HttpTransport::start(std::get<HttpRequest>(std::move(http)), std::make_shared<AskSink>(channel)));
    return stream;
}

std::optional<AgentError> askBlocking(const AskRequest& request, const AgentConfig& config,
                                      AskHandler& handler, std::chrono::milliseconds timeout)
{
    auto http = makeHttpRequest(request, config, timeout);
    if (auto* error = std::get_if<AgentError>(&http)) {
        return std::move(*error);
    }
    BlockingAskSink sink(handler);
    HttpTransport::streamBlocking(std::get<HttpRequest>(std::move(http)), sink);
    return sink.result;
}

} // namespace AgentClient
