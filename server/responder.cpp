// SPDX-License-Identifier: MIT
#include "server/responder.h"

#include "server/json.h"

#include <httplib.h>

#include <sstream>
#include <thread>
#include <vector>

namespace tolvane::server {

// ---- AskStream -------------------------------------------------------------------------

bool AskStream::send(const char* event, const std::string& data)
{
    if (m_gone)
        return false;
    std::string frame;
    frame.reserve(data.size() + 24);
    frame.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
    if (!m_writer(frame))
        m_gone = true;
    return !m_gone;
}

bool AskStream::route(const std::string& route, const std::string& source)
{
    m_route = route;
    return send("route", json::dump(QJsonObject{{"route", json::q(route)}, {"source", json::q(source)}}));
}

bool AskStream::delta(const std::string& text)
{
    m_answer += text;
    return send("delta", json::dump(QJsonObject{{"t", json::q(text)}}));
}

bool AskStream::reset()
{
    m_answer.clear();
    return send("reset", "{}");
}

bool AskStream::link(const std::string& url, const std::string& message)
{
    m_answer = message;
    return send("link", json::dump(QJsonObject{{"url", json::q(url)}, {"message", json::q(message)}}));
}

bool AskStream::error(const std::string& message)
{
    return send("error", json::dump(QJsonObject{{"message", json::q(message)}}));
}

std::int64_t AskStream::elapsedMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
        .count();
}

bool AskStream::done()
{
    return send(
        "done",
        json::dump(QJsonObject{{"ms", static_cast<qint64>(elapsedMs())}, {"route", json::q(m_route)}}));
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

// "a b  c" -> "a", " b", "  c": every piece keeps the spaces in front of it, so the pieces
// joined give back the text exactly.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::string current;
    bool inWord = false;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && inWord) {
            out.push_back(current);
            current.clear();
            inWord = false;
        }
        current.push_back(c);
        if (!space)
            inWord = true;
    }
    if (!current.empty())
        out.push_back(current);
    return out;
}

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

void EchoResponder::answer(const AskInput& in, AskStream& out)
{
    if (!out.route("local", "echo"))
        return;
    std::chrono::milliseconds pause{0};
    std::string text = answerText(in);
    if (!in.isRefinement()) {
        if (startsWith(in.text, "/error ")) {
            out.error(in.text.substr(7));
            return;
        }
        if (startsWith(in.text, "/link ")) {
            const std::string url = in.text.substr(6);
            out.link(url, "Follow the progress here: " + url);
            return;
        }
        if (in.text == "/reset") {
            out.delta("This draft is discarded.");
            out.reset();
            text = "You asked for a reset.";
        } else if (startsWith(in.text, "/slow ")) {
            pause = std::chrono::milliseconds(100);
            text = "You asked: " + in.text.substr(6);
        }
    }
    for (const std::string& piece : words(text)) {
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        if (!out.delta(piece))
            return;
    }
}

// ---- OpenAI-compatible upstream --------------------------------------------------------

namespace {

constexpr std::size_t kMaxPlainBody = 1024 * 1024;
constexpr const char* kEmptyAnswer = "The language model sent an empty answer.";

struct SplitUrl {
    std::string origin;
    std::string path;
    std::string host;
};

std::optional<SplitUrl> splitUrl(const std::string& url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::nullopt;
    const std::string s = url.substr(0, scheme);
    if (s != "http" && s != "https")
        return std::nullopt;
    const auto pathStart = url.find('/', scheme + 3);
    SplitUrl out;
    out.origin = url.substr(0, pathStart);
    out.path = pathStart == std::string::npos ? "" : url.substr(pathStart);
    std::string authority =
        url.substr(scheme + 3, pathStart == std::string::npos ? std::string::npos : pathStart - scheme - 3);
    if (authority.empty() || authority.find('@') != std::string::npos ||
        authority.find('?') != std::string::npos)
        return std::nullopt;
    if (authority.front() == '[')
        out.host = authority.substr(1, authority.find(']') - 1);
    else
        out.host = authority.substr(0, authority.find(':'));
    return out;
}

bool isLoopback(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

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
    if (!splitUrl(upstream))
        return "--upstream must be an http:// or https:// URL, got \"" + upstream + "\"";
    return {};
}

OpenAiResponder::OpenAiResponder(std::string upstream, std::string model, std::string apiKey)
    : m_model(std::move(model)), m_apiKey(std::move(apiKey))
{
    const auto split = splitUrl(upstream).value_or(SplitUrl{});
    m_origin = split.origin;
    m_path = split.path;
    while (!m_path.empty() && m_path.back() == '/')
        m_path.pop_back();
    const std::string suffix = "/chat/completions";
    if (m_path.size() < suffix.size() ||
        m_path.compare(m_path.size() - suffix.size(), suffix.size(), suffix) != 0)
        m_path += suffix;
    m_routeName = isLoopback(split.host) ? "local" : "remote";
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

void OpenAiResponder::answer(const AskInput& in, AskStream& out)
{
    if (!out.route(m_routeName, m_model))
        return;

    httplib::Client client(m_origin);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(120));
    client.set_tcp_nodelay(true);

    httplib::Request req;
    req.method = "POST";
    req.path = m_path;
    req.headers = {{"Accept", "text/event-stream"}};
    if (!m_apiKey.empty())
        req.headers.emplace("Authorization", "Bearer " + m_apiKey);
    req.body = requestBody(in, m_model);
    req.set_header("Content-Type", "application/json");

    int status = 0;
    std::string errorBody;
    std::string pending;
    bool finished = false;
    bool sawContent = false;
    std::string streamError;

    req.response_handler = [&](const httplib::Response& res) {
        status = res.status;
        return true;
    };
    // One "data:" line of the upstream stream; false stops reading (end, error or client gone).
    auto handleLine = [&](std::string line) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("data:", 0) != 0)
            return true;
        std::string payload = line.substr(5);
        while (!payload.empty() && payload.front() == ' ')
            payload.erase(0, 1);
        if (payload == "[DONE]") {
            finished = true;
            return false;
        }
        const auto obj = json::parseObject(payload);
        if (!obj)
            return true;
        if (obj->contains("error")) {
            streamError = upstreamErrorMessage(payload);
            finished = true;
            return false;
        }
        const QJsonArray choices = obj->value("choices").toArray();
        if (choices.isEmpty())
            return true;
        const QJsonValue content = choices.first().toObject().value("delta").toObject().value("content");
        if (content.isString() && !content.toString().isEmpty()) {
            sawContent = true;
            if (!out.delta(content.toString().toStdString()))
                return false;
        }
        return true;
    };
    // Kept in case the endpoint ignores "stream" and answers with one JSON completion.
    std::string wholeBody;

    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        if (status != 200) {
            if (errorBody.size() < 4096)
                errorBody.append(data, std::min(size, 4096 - errorBody.size()));
            return true;
        }
        if (!sawContent && wholeBody.size() < kMaxPlainBody)
            wholeBody.append(data, std::min(size, kMaxPlainBody - wholeBody.size()));
        pending.append(data, size);
        std::size_t start = 0;
        for (;;) {
            const auto end = pending.find('\n', start);
            if (end == std::string::npos)
                break;
            const std::string line = pending.substr(start, end - start);
            start = end + 1;
            if (!handleLine(line))
                return false;
        }
        pending.erase(0, start);
        return true;
    };

    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    const bool ok = client.send(req, res, err);
    if (out.clientGone())
        return;
    if (!streamError.empty()) {
        out.error("The language model failed: " + streamError);
        return;
    }
    if (finished) {
        if (!sawContent)
            out.error(kEmptyAnswer);
        return;
    }
    if (!ok && status == 0) {
        out.error("Could not reach the language model at " + m_origin + ": " + httplib::to_string(err));
        return;
    }
    if (status != 200) {
        const std::string detail = upstreamErrorMessage(errorBody);
        out.error("The language model answered HTTP " + std::to_string(status) +
                  (detail.empty() ? std::string() : ": " + detail));
        return;
    }
    if (!ok) {
        out.error("The language model stopped answering: " + httplib::to_string(err));
        return;
    }
    // A last line without its line feed.
    if (!pending.empty() && !handleLine(pending)) {
        if (!streamError.empty())
            out.error("The language model failed: " + streamError);
        return;
    }
    if (!sawContent) {
        if (const auto obj = json::parseObject(wholeBody)) {
            const QJsonArray choices = obj->value("choices").toArray();
            const QJsonValue content = choices.isEmpty()
                ? QJsonValue()
                : choices.first().toObject().value("message").toObject().value("content");
            if (content.isString() && !content.toString().isEmpty()) {
                out.delta(content.toString().toStdString());
                return;
            }
        }
    }
    if (!sawContent && out.answer().empty())
        out.error(kEmptyAnswer);
}

} // namespace tolvane::server
