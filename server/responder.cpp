// SPDX-License-Identifier: MIT
#include "server/responder.h"

#include "server/json.h"

#include "server/net_address.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace tolvane::server {

// ---- AskStream -------------------------------------------------------------------------

namespace {

// Appends `text` as a JSON string, quotes included, escaped as QJsonDocument does; the text
// is UTF-8 and stays so.
void appendJsonString(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

} // namespace

awaitable<bool> AskStream::send(std::string_view event, const std::string& data)
{
    if (m_gone)
        co_return false;
    m_pending.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
    co_return co_await flush();
}

awaitable<bool> AskStream::flush()
{
    if (m_gone)
        co_return false;
    if (m_pending.empty())
        co_return true;
    std::string bytes;
    bytes.swap(m_pending);
    if (!co_await m_writer(bytes))
        m_gone = true;
    // The buffer is kept for the next deltas rather than allocated again.
    bytes.clear();
    if (m_pending.empty())
        m_pending.swap(bytes);
    co_return !m_gone;
}

awaitable<bool> AskStream::route(const std::string& route, const std::string& source)
{
    m_route = route;
    // Built before the co_await: GCC 12 cannot keep an initializer list alive across one.
    const std::string data = json::dump(QJsonObject{{"route", json::q(route)}, {"source", json::q(source)}});
    co_return co_await send("route", data);
}

awaitable<bool> AskStream::delta(const std::string& text)
{
    if (m_gone)
        co_return false;
    m_answer += text;
    m_pending.append("event: delta\ndata: {\"t\":");
    appendJsonString(m_pending, text);
    m_pending.append("}\n\n");
    if (m_pending.size() < kFlushBytes)
        co_return true;
    co_return co_await flush();
}

awaitable<bool> AskStream::reset()
{
    m_answer.clear();
    co_return co_await send("reset", "{}");
}

awaitable<bool> AskStream::link(const std::string& url, const std::string& message)
{
    m_answer = message;
    const std::string data = json::dump(QJsonObject{{"url", json::q(url)}, {"message", json::q(message)}});
    co_return co_await send("link", data);
}

awaitable<bool> AskStream::error(const std::string& message)
{
    const std::string data = json::dump(QJsonObject{{"message", json::q(message)}});
    co_return co_await send("error", data);
}

std::int64_t AskStream::elapsedMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
        .count();
}

awaitable<bool> AskStream::done()
{
    const std::string data =
        json::dump(QJsonObject{{"ms", static_cast<qint64>(elapsedMs())}, {"route", json::q(m_route)}});
    co_return co_await send("done", data);
}

// ---- Echo ------------------------------------------------------------------------------

namespace {

std::size_t codePoints(const std::string& s)
{
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// "a b  c" -> "a", " b", "  c", one at a time: every piece keeps the spaces in front of it,
// so the pieces joined give back the text exactly. Nothing is copied ahead of its use.
class Words {
public:
    explicit Words(std::string_view text) : m_text(text) {}

    // The next piece, or an empty view at the end.
    std::string_view next()
    {
        const std::size_t start = m_at;
        while (m_at < m_text.size() && isSpace(m_text[m_at]))
            ++m_at;
        while (m_at < m_text.size() && !isSpace(m_text[m_at]))
            ++m_at;
        return m_text.substr(start, m_at - start);
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t'; }

    std::string_view m_text;
    std::size_t m_at = 0;
};

bool startsWith(const std::string& s, std::string_view prefix)
{
    return s.rfind(prefix, 0) == 0;
}

} // namespace

std::string EchoResponder::answerText(const AskInput& in)
{
    if (in.isRefinement())
        return "Revised (" + *in.adjust + "): " + *in.draft;
    std::string answer;
    if (in.copied)
        answer =
            "Reply to a message of " + std::to_string(codePoints(*in.copied)) + " characters: " + in.text;
    else
        answer = "You asked: " + in.text;
    std::string notes;
    if (in.selection)
        notes = std::to_string(codePoints(*in.selection)) + " selected characters";
    if (in.app)
        notes += (notes.empty() ? "from " : ", from ") + *in.app;
    if (!notes.empty())
        answer += " (" + notes + ")";
    return answer;
}

awaitable<void> EchoResponder::answer(const AskInput& in, AskStream& out)
{
    if (!co_await out.route("local", "echo"))
        co_return;
    std::chrono::milliseconds pause{0};
    std::string text = answerText(in);
    if (!in.isRefinement()) {
        if (startsWith(in.text, "/error ")) {
            co_await out.error(in.text.substr(7));
            co_return;
        }
        if (startsWith(in.text, "/link ")) {
            const std::string url = in.text.substr(6);
            co_await out.link(url, "Follow the progress here: " + url);
            co_return;
        }
        if (in.text == "/reset") {
            co_await out.delta("This draft is discarded.");
            co_await out.reset();
            text = "You asked for a reset.";
        } else if (startsWith(in.text, "/slow ")) {
            pause = std::chrono::milliseconds(100);
            text = "You asked: " + in.text.substr(6);
        }
    }
    std::optional<boost::asio::steady_timer> timer;
    if (pause.count() > 0)
        timer.emplace(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::now());
    Words pieces(text);
    std::string piece;
    for (std::string_view next = pieces.next(); !next.empty(); next = pieces.next()) {
        if (timer) {
            if (!co_await out.flush())
                co_return;
            // Paced from the start, so time spent writing does not add up over a long answer.
            timer->expires_at(timer->expiry() + pause);
            co_await timer->async_wait(boost::asio::use_awaitable);
        }
        piece.assign(next);
        if (!co_await out.delta(piece))
            co_return;
    }
}

// ---- OpenAI-compatible upstream --------------------------------------------------------

namespace {

constexpr std::size_t kMaxPlainBody = 1024 * 1024;
constexpr const char* kEmptyAnswer = "The language model sent an empty answer.";
constexpr const char* kUnreadable = "The language model sent an answer this server cannot read.";

std::string section(const char* title, const std::optional<std::string>& value)
{
    if (!value || value->empty())
        return {};
    return std::string(title) + ":\n" + *value + "\n\n";
}

// The readable message of a failed upstream response body (OpenAI puts it at error.message).
std::string upstreamErrorMessage(const std::string& body)
{
    if (auto obj = json::parseObject(body)) {
        const QJsonValue err = obj->value("error");
        if (err.isObject()) {
            if (auto m = json::string(err.toObject(), "message"))
                return *m;
        } else if (err.isString()) {
            return err.toString().toStdString();
        }
        if (auto m = json::string(*obj, "message"))
            return *m;
    }
    return {};
}

} // namespace

std::string OpenAiResponder::checkUrl(const std::string& upstream)
{
    if (upstream.empty())
        return "--upstream URL is required with --responder openai";
    if (!http::parseUrl(upstream))
        return "--upstream must be an http:// or https:// URL, got \"" + upstream + "\"";
    return {};
}

OpenAiResponder::OpenAiResponder(std::string upstream, std::string model, std::string apiKey,
                                 http::ClientTimeouts timeouts)
    : m_model(std::move(model)), m_apiKey(std::move(apiKey)), m_timeouts(timeouts)
{
    m_url = http::parseUrl(upstream).value_or(http::Url{});
    std::string& path = m_url.path;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    const std::string suffix = "/chat/completions";
    if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        path += suffix;
    m_routeName = isLoopbackHost(m_url.host) ? "local" : "remote";
}

std::string OpenAiResponder::requestBody(const AskInput& in, const std::string& model)
{
    const std::string system =
        "You are Tolvane, a writing assistant that works inside the user's applications. Reply with only the "
        "text to insert into the application: no preamble, no quotation marks around it, no explanation "
        "unless "
        "the user asks for one.";
    std::string user;
    if (in.app && !in.app->empty())
        user += "Application: " + *in.app + "\n\n";
    user += section("Text before the selection", in.before);
    user += section("Selected text", in.selection);
    user += section("Text after the selection", in.after);
    user += section("Message the user is replying to", in.copied);
    if (in.isRefinement()) {
        user += "Original request: " + in.text + "\n\n";
        user += section("Draft", in.draft);
        user += "Rewrite the draft as instructed and reply with the rewritten text only.\nInstruction: " +
            *in.adjust;
    } else {
        user += "Request: " + in.text;
    }
    QJsonArray messages{QJsonObject{{"role", "system"}, {"content", json::q(system)}},
                        QJsonObject{{"role", "user"}, {"content", json::q(user)}}};
    return json::dump(QJsonObject{{"model", json::q(model)}, {"messages", messages}, {"stream", true}});
}

awaitable<void> OpenAiResponder::answer(const AskInput& in, AskStream& out)
{
    if (!co_await out.route(m_routeName, m_model))
        co_return;

    std::vector<std::pair<std::string, std::string>> headers{{"Accept", "text/event-stream"},
                                                             {"Content-Type", "application/json"}};
    if (!m_apiKey.empty())
        headers.emplace_back("Authorization", "Bearer " + m_apiKey);

    std::string errorBody;
    std::string pending;
    bool finished = false;
    bool sawContent = false;
    std::string streamError;
    int unreadableLines = 0;
    // Kept in case the endpoint ignores "stream" and answers with one JSON completion.
    std::string wholeBody;

    // One "data:" line of the upstream stream; false stops reading (end, error or client gone).
    auto handleLine = [&](std::string line) -> awaitable<bool> {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("data:", 0) != 0)
            co_return true;
        std::string payload = line.substr(5);
        while (!payload.empty() && payload.front() == ' ')
            payload.erase(0, 1);
        if (payload == "[DONE]") {
            finished = true;
            co_return false;
        }
        const auto obj = json::parseObject(payload);
        if (!obj) {
            ++unreadableLines;
            co_return true;
        }
        if (obj->contains("error")) {
            streamError = upstreamErrorMessage(payload);
            finished = true;
            co_return false;
        }
        const QJsonArray choices = obj->value("choices").toArray();
        if (choices.isEmpty())
            co_return true;
        const QJsonValue content = choices.first().toObject().value("delta").toObject().value("content");
        if (content.isString() && !content.toString().isEmpty()) {
            sawContent = true;
            const std::string piece = content.toString().toStdString();
            const bool sent = co_await out.delta(piece);
            if (!sent)
                co_return false;
        }
        co_return true;
    };

    const http::BodySink sink = [&](int status, std::string_view data) -> awaitable<bool> {
        if (status != 200) {
            if (errorBody.size() < 4096)
                errorBody.append(data.substr(0, 4096 - errorBody.size()));
            co_return true;
        }
        if (!sawContent && wholeBody.size() < kMaxPlainBody)
            wholeBody.append(data.substr(0, kMaxPlainBody - wholeBody.size()));
        pending.append(data);
        std::size_t start = 0;
        for (;;) {
            const auto end = pending.find('\n', start);
            if (end == std::string::npos)
                break;
            std::string line = pending.substr(start, end - start);
            start = end + 1;
            const bool more = co_await handleLine(std::move(line));
            if (!more)
                co_return false;
        }
        pending.erase(0, start);
        // The next chunk means waiting for the upstream: send what this one brought.
        co_return co_await out.flush();
    };

    const http::ClientReply reply =
        co_await http::post(m_url, headers, requestBody(in, m_model), sink, m_timeouts);
    if (out.clientGone())
        co_return;
    if (!streamError.empty()) {
        co_await out.error("The language model failed: " + streamError);
        co_return;
    }
    if (finished) {
        if (!sawContent)
            co_await out.error(unreadableLines > 0 ? kUnreadable : kEmptyAnswer);
        co_return;
    }
    if (!reply.connected) {
        co_await out.error("Could not reach the language model at " + m_url.origin + ": " + reply.failure);
        co_return;
    }
    if (reply.status == 0) {
        co_await out.error("The language model at " + m_url.origin + " did not answer: " + reply.failure);
        co_return;
    }
    if (reply.status != 200) {
        const std::string detail = upstreamErrorMessage(errorBody);
        std::string message = "The language model answered HTTP " + std::to_string(reply.status);
        if (!detail.empty())
            message += ": " + detail;
        co_await out.error(message);
        co_return;
    }
    if (!reply.failure.empty()) {
        co_await out.error("The language model stopped answering: " + reply.failure);
        co_return;
    }
    // A last line without its line feed.
    bool more = true;
    if (!pending.empty())
        more = co_await handleLine(pending);
    if (!more) {
        if (!streamError.empty())
            co_await out.error("The language model failed: " + streamError);
        co_return;
    }
    if (!sawContent) {
        if (const auto obj = json::parseObject(wholeBody)) {
            const QJsonArray choices = obj->value("choices").toArray();
            const QJsonValue content = choices.isEmpty()
                ? QJsonValue()
                : choices.first().toObject().value("message").toObject().value("content");
            if (content.isString() && !content.toString().isEmpty()) {
                const std::string whole = content.toString().toStdString();
                co_await out.delta(whole);
                co_return;
            }
        }
    }
    if (!sawContent && out.answer().empty()) {
        const bool blank = wholeBody.find_first_not_of(" \t\r\n") == std::string::npos;
        const bool onlyEvents = wholeBody.rfind("data:", 0) == 0 || wholeBody.rfind(":", 0) == 0;
        co_await out.error(unreadableLines > 0 || (!blank && !onlyEvents) ? kUnreadable : kEmptyAnswer);
    }
}

} // namespace tolvane::server
