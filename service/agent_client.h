// SPDX-License-Identifier: MIT
#pragma once

#include "config/agent_config.h"
#include "service/ask_event.h"
#include "service/event_stream.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class HttpTransfer;

// The body of an ask. Absent optional fields are left out of the JSON.
struct AskRequest {
    QString text;
    std::optional<QString> selection;
    std::optional<QString> before;
    std::optional<QString> after;
    std::optional<QString> app;
    std::optional<QString> copied;
    std::optional<QString> draft;
    std::optional<QString> adjust;
    QString device = QStringLiteral("mac");

    QByteArray toJson() const; // compact JSON object
    friend bool operator==(const AskRequest&, const AskRequest&) = default;
};

// How a stream ended when it did not end normally.
struct AgentError {
    // "Agent": HTTP status other than 200 (code = the status);
    // "URL": the server URL is not valid; "Transport": connection, TLS, time-out, or a
    // plain-http URL to a host that is not loopback (code = a QNetworkReply::NetworkError
    // or 0); "Cancelled": the consumer stopped (never shown to anyone).
    QString domain;
    int code = 0;
    QString description; // shown to the user unchanged
    bool cancelled = false;

    bool isCancellation() const { return cancelled; }
    friend bool operator==(const AgentError&, const AgentError&) = default;
};

Q_DECLARE_METATYPE(AgentError)

// One running ask. The request starts when AgentClient::ask() returns the stream;
// events that arrive before the consumer reads them wait in an unbounded buffer.
//
// Delivery::Signals (GUI): event() for every event in arrival order, then exactly one
// of finished() or failed(), all emitted on the thread that called ask(), which must run
// an event loop. Nothing is emitted from within ask() itself, so connecting right after
// it is in time. cancel() on that thread guarantees that no signal follows once it
// returns; destroying the stream cancels it.
//
// Delivery::Pull (threads without an event loop, such as the command line's task):
// no signals; read with next() or takeAvailable(), which block until something arrives.
class AskStream : public QObject {
    Q_OBJECT
public:
    enum class Delivery { Signals, Pull };

    ~AskStream() override;

    // Stops the transfer. No event and no end signal is delivered after it returns.
    void cancel();
    bool isCancelled() const { return m_cancelled; }

    // Pull mode: the next event, or absent once the stream has ended (then error() tells
    // how: absent for a normal end). Blocks while nothing is waiting.
    std::optional<AskEvent> next();
    // Pull mode: moves every waiting event into `out` (blocking until there is at least
    // one or the stream ended); returns false once the stream has ended and `out` got
    // nothing.
    bool takeAvailable(std::vector<AskEvent>& out);
    // Pull mode: whether an event is waiting right now.
    bool hasWaitingEvent() const;

    // After the end: how the stream ended (absent: normally).
    std::optional<AgentError> error() const;

signals:
    void event(const AskEvent& event);
    void finished();
    void failed(const AgentError& error);

public:
    struct Channel;

private:
    friend struct AgentClientAccess;
    AskStream(Delivery delivery, std::shared_ptr<Channel> channel);
    void drain();

    Delivery m_delivery;
    std::shared_ptr<Channel> m_channel;
    std::shared_ptr<HttpTransfer> m_transfer;
    bool m_cancelled = false;
    bool m_endSignalled = false;
};

// Receives the events of AgentClient::askBlocking(), on the calling thread, in arrival
// order: onDelta() for each delta's text, onEvent() for every other event.
class AskHandler : public EventStreamParser::Handler {
public:
    // Everything received so far has been handed over; the next event waits for the
    // network. Output the handler batches is flushed here, so a burst of events costs one
    // write while a lone event is not held back.
    virtual void onWaiting() {}
};

namespace AgentClient {

// Longest wait for data of an ask.
inline constexpr std::chrono::milliseconds kAskTimeout{std::chrono::seconds(60)};

// Starts one ask: POST <serverURL>/v1/ask with the bearer token, answered by an event
// stream. `timeout` exists for tests; callers keep the default.
std::unique_ptr<AskStream> ask(const AskRequest& request, const AgentConfig& config,
                               AskStream::Delivery delivery = AskStream::Delivery::Signals,
                               std::chrono::milliseconds timeout = kAskTimeout);

// Runs one ask on the calling thread, which needs no event loop and no other thread:
// the body is parsed as it is read and every event reaches `handler` the moment its line
// has been read. Returns when the stream has ended: absent for a normal end, else how it
// ended (the same errors as the stream of ask()).
std::optional<AgentError> askBlocking(const AskRequest& request, const AgentConfig& config,
                                      AskHandler& handler, std::chrono::milliseconds timeout = kAskTimeout);

// The error for an HTTP status other than 200 and its (at most 4097-byte) body.
AgentError failure(int status, const QByteArray& body);

// <serverURL> with "v1/ask" appended after exactly one '/' (withServicePath), or absent
// when serverURL is not a valid URL.
std::optional<QUrl> askURL(const QString& serverURL);

// Bytes of a failed response's body that are read before the message is chosen.
inline constexpr qsizetype kFailureBodyLimit = 4096;

} // namespace AgentClient
