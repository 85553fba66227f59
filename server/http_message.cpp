// SPDX-License-Identifier: MIT
#include "server/http_message.h"

#include "server/json.h"

#include <strings.h>

namespace tolvane::server::http {

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const char* statusMessage(int status)
{
    switch (status) {
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timeout";
    case 413: return "request body too large";
    case 414: return "request URI too long";
    case 416: return "range not satisfiable";
    case 421: return "misdirected request";
    case 431: return "request header fields too large";
    case 501: return "not implemented";
    case 503: return "the server is at its connection limit; try again shortly";
    default: return status >= 500 ? "internal server error" : "request failed";
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string Request::header(std::string_view name) const
{
    for (const auto& [k, v] : headers)
        if (sameName(k, name))
            return v;
    return {};
}

bool Request::hasHeader(std::string_view name) const
{
    for (const auto& h : headers)
        if (sameName(h.first, name))
            return true;
    return false;
}

std::string Request::param(std::string_view name) const
{
    for (const auto& [k, v] : params)
        if (k == name)
            return v;
    return {};
}

bool Request::hasParam(std::string_view name) const
{
    for (const auto& p : params)
        if (p.first == name)
            return true;
    return false;
}

Response Response::json(int status, const QJsonObject& body)
{
    return Response(status, "application/json", json::dump(body));
}

Response Response::error(int status, std::string_view message)
{
    return Response(status, "application/json", json::error(message));
}

Response Response::standardError(int status)
{
    return error(status, statusMessage(status));
}

Response Response::html(int status, std::string page)
{
    Response r(status, "text/html; charset=utf-8", std::move(page));
    r.header("Content-Security-Policy",
             "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    r.header("X-Content-Type-Options", "nosniff");
    r.header("Referrer-Policy", "no-referrer");
    r.header("Cache-Control", "no-store");
    return r;
}

Response Response::redirect(std::string location)
{
    Response r(303, {}, {});
    r.header("Location", std::move(location));
    return r;
}

Response Response::stream(std::string contentType, StreamBody body)
{
    Response r(200, std::move(contentType), {});
    r.m_stream = std::move(body);
    return r;
}

Response& Response::header(std::string name, std::string value)
{
    m_headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

std::string Response::header(std::string_view name) const
{
    for (const auto& [k, v] : m_headers)
        if (sameName(k, name))
            return v;
    return {};
}

std::string percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

void parseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>& out)
{
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view part = query.substr(pos, end - pos);
        if (!part.empty()) {
            const auto eq = part.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(percentDecode(part, true), std::string());
            else
                out.emplace_back(percentDecode(part.substr(0, eq), true),
                                 percentDecode(part.substr(eq + 1), true));
        }
        pos = end + 1;
    }
}

std::string logEscape(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c >= 0x7f || c == '\\') {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

} // namespace tolvane::server::http
