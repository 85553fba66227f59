// SPDX-License-Identifier: MIT
#pragma once

#include "server/http_client.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvane::server {

// The fields of an ask body that shape the answer.
struct AskInput {
    std::string text;
    std::optional<std::string> selection, before, after, app, copied, draft, adjust, device;

    bool isRefinement() const { return draft.has_value() && adjust.has_value(); }
};

using boost::asio::awaitable;

// Writes the server-sent events of one answer and remembers what the user ends up seeing,
// for the history. Every method completes with false once the client has gone away.
// Deltas are gathered and written kFlushBytes at a time; every other event, and flush(),
// writes what is gathered at once. A responder calls flush() before it waits for anything
// (a timer, an upstream), so no text sits here while nothing else is coming.
class AskStream {
public:
    using Writer = std::function<awaitable<bool>(const std::string& bytes)>;
    explicit AskStream(Writer writer) : m_writer(std::move(writer)), m_start(std::chrono::steady_clock::now())
    {
    }

    awaitable<bool> route(const std::string& route, const std::string& source);
    awaitable<bool> delta(const std::string& text);
    awaitable<bool> reset();
    awaitable<bool> link(const std::string& url, const std::string& message);
    awaitable<bool> error(const std::string& message);
    awaitable<bool> done();
    awaitable<bool> flush();

    static constexpr std::size_t kFlushBytes = 16 * 1024;

    bool clientGone() const { return m_gone; }
    const std::string& answer() const { return m_answer; }
    const std::string& routeName() const { return m_route; }
    std::int64_t elapsedMs() const;

private:
    awaitable<bool> send(std::string_view event, const std::string& data);

    Writer m_writer;
    std::string m_pending;
    std::chrono::steady_clock::time_point m_start;
    std::string m_answer;
    std::string m_route;
    bool m_gone = false;
};

class Responder {
public:
    virtual ~Responder() = default;
    // Streams route, deltas (or an error) to `out`; the caller sends `done`. Runs on the
    // connection's executor: waiting (for a timer, for an upstream) must be awaited, never
    // slept or blocked on.
    virtual awaitable<void> answer(const AskInput& input, AskStream& out) = 0;
};

// Deterministic answers built from the request, for first runs and tests. A text that starts
// with "/error ", "/link ", "/reset" or "/slow " exercises the other events of the stream.
class EchoResponder : public Responder {
public:
    awaitable<void> answer(const AskInput& input, AskStream& out) override;
    static std::string answerText(const AskInput& input);
};

// Any OpenAI-compatible chat-completions endpoint with streaming.
class OpenAiResponder : public Responder {
public:
    // `upstream` is the API base (".../v1") or the full ".../chat/completions" URL.
    OpenAiResponder(std::string upstream, std::string model, std::string apiKey,
                    http::ClientTimeouts timeouts = {});
    awaitable<void> answer(const AskInput& input, AskStream& out) override;

    // The chat-completions request body for one ask.
    static std::string requestBody(const AskInput& input, const std::string& model);
    // Validates the upstream URL; an empty string when it is usable, else why not.
    static std::string checkUrl(const std::string& upstream);

private:
    http::Url m_url; // .../chat/completions
    std::string m_model;
    std::string m_apiKey;
    std::string m_routeName;
    http::ClientTimeouts m_timeouts;
};

} // namespace tolvane::server
