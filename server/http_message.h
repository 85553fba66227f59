// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonObject>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::server::http {

using boost::asio::awaitable;

// One request as the handlers see it: the head, the whole body, and the parameters of the
// query string and of a form body.
struct Request {
    std::string method;
    std::string target;     // as sent
    std::string path;       // percent-decoded, without the query
    std::string remoteAddr; // the peer's IP address
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> params;
    std::string body;
    std::vector<std::string> matches; // the route's captured groups, [0] being the whole path

    // The first header of that name (case-insensitive), or an empty string.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    std::string param(std::string_view name) const;
    bool hasParam(std::string_view name) const;
};

// Writes one piece of a streamed body; false once the client has gone away.
class ChunkWriter {
public:
    virtual ~ChunkWriter() = default;
    virtual awaitable<bool> write(std::string_view bytes) = 0;
};

// Every response of the server is made here: a status, headers and either a body or a
// coroutine that streams the body in chunks once the head is sent.
class Response {
public:
    using StreamBody = std::function<awaitable<void>(ChunkWriter&)>;

    static Response json(int status, const QJsonObject& body);
    // {"error": message}
    static Response error(int status, std::string_view message);
    // The error body for a status the server itself produces (404, 405, 413, ...).
    static Response standardError(int status);
    // An account page, with the headers that keep it from being framed, sniffed or cached.
    static Response html(int status, std::string page);
    static Response redirect(std::string location); // 303 See Other
    static Response stream(std::string contentType, StreamBody body);

    Response& header(std::string name, std::string value);
    // Ends the connection after this response.
    Response& closeConnection()
    {
        m_close = true;
        return *this;
    }

    int status() const { return m_status; }
    const std::string& contentType() const { return m_contentType; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return m_headers; }
    std::string header(std::string_view name) const;
    const std::string& body() const { return m_body; }
    const StreamBody& streamBody() const { return m_stream; }
    bool closesConnection() const { return m_close; }

private:
    Response(int status, std::string contentType, std::string body)
        : m_status(status), m_contentType(std::move(contentType)), m_body(std::move(body))
    {
    }

    int m_status;
    std::string m_contentType;
    std::string m_body;
    std::vector<std::pair<std::string, std::string>> m_headers;
    StreamBody m_stream;
    bool m_close = false;
};

// "%41b+c" -> "Ab c" when `plusIsSpace` (form and query values); invalid escapes stay as sent.
std::string percentDecode(std::string_view text, bool plusIsSpace);
// "a=1&b=x+y" -> {a, 1}, {b, "x y"}
void parseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>& out);
// A request path fit for one log line: control characters, backslashes, spaces and bytes
// outside ASCII become \xHH, so a path can neither break the line nor reach a terminal raw.
std::string logEscape(std::string_view text);

} // namespace tolvane::server::http
