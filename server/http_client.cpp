// SPDX-License-Identifier: MIT
#include "server/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace tolvane::server::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadChunk = 8192;

net::ssl::context& clientTls()
{
    static net::ssl::context context = [] {
        net::ssl::context c(net::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(net::ssl::verify_peer);
        return c;
    }();
    return context;
}

std::string describe(const beast::error_code& ec)
{
    if (ec == beast::error::timeout)
        return "the connection timed out";
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof)
        return "it closed the connection";
    if (ec == bhttp::error::partial_message)
        return "it closed the connection in the middle of a response";
    if (ec == net::error::connection_reset)
        return "the connection was reset";
    return ec.message();
}

template<typename Stream>
awaitable<ClientReply> exchange(Stream& stream, const Url& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string body, const BodySink& sink, ClientTimeouts timeouts)
{
    ClientReply reply;
    reply.connected = true;
    auto& lowest = beast::get_lowest_layer(stream);
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, url.path.empty() ? "/" : url.path, 11};
    req.set(bhttp::field::host, url.authority);
    req.set(bhttp::field::user_agent, "tolvane-server");
    for (const auto& [name, value] : headers)
        req.set(name, value);
    req.body() = std::move(body);
    req.prepare_payload();
    req.keep_alive(false);
    lowest.expires_after(timeouts.read);
    auto [writeError, written] = co_await bhttp::async_write(stream, req, kTuple);
    if (writeError) {
        reply.failure = describe(writeError);
        co_return reply;
    }

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [headError, headBytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (headError) {
        reply.failure = describe(headError);
        co_return reply;
    }
    reply.status = parser.get().result_int();
    char chunk[kReadChunk];
    while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        lowest.expires_after(timeouts.read);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
        if (ec == bhttp::error::need_buffer)
            ec = {};
        const std::size_t got = sizeof chunk - parser.get().body().size;
        if (got > 0 && !co_await sink(reply.status, std::string_view(chunk, got))) {
            reply.stopped = true;
            co_return reply;
        }
        if (ec) {
            reply.failure = describe(ec);
            co_return reply;
        }
    }
    lowest.expires_never();
    co_return reply;
}

} // namespace

std::optional<Url> parseUrl(const std::string& url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::nullopt;
    const std::string s = url.substr(0, scheme);
    if (s != "http" && s != "https")
        return std::nullopt;
    Url out;
    out.tls = s == "https";
    const auto pathStart = url.find('/', scheme + 3);
    out.origin = url.substr(0, pathStart);
    out.path = pathStart == std::string::npos ? "" : url.substr(pathStart);
    out.authority =
        url.substr(scheme + 3, pathStart == std::string::npos ? std::string::npos : pathStart - scheme - 3);
    const std::string& authority = out.authority;
    if (authority.empty() || authority.find('@') != std::string::npos ||
        authority.find('?') != std::string::npos || authority.find('#') != std::string::npos)
        return std::nullopt;
    std::string portText;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return std::nullopt;
            portText = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    if (out.host.empty())
        return std::nullopt;
    if (portText.empty()) {
        out.port = out.tls ? "443" : "80";
    } else {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(portText) > 65535)
            return std::nullopt;
        out.port = portText;
    }
    return out;
}

awaitable<ClientReply> post(const Url& url, const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string body, const BodySink& sink, ClientTimeouts timeouts)
{
    auto executor = co_await net::this_coro::executor;
    ClientReply reply;
    tcp::resolver resolver(executor);
    beast::tcp_stream stream(executor);
    stream.expires_after(timeouts.connect);
    auto [resolveError, endpoints] = co_await resolver.async_resolve(url.host, url.port, kTuple);
    if (resolveError) {
        reply.failure = describe(resolveError);
        co_return reply;
    }
    auto [connectError, endpoint] = co_await stream.async_connect(endpoints, kTuple);
    if (connectError) {
        reply.failure = describe(connectError);
        co_return reply;
    }
    beast::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    if (!url.tls)
        co_return co_await exchange(stream, url, headers, std::move(body), sink, timeouts);

    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), clientTls());
    beast::error_code literal;
    net::ip::make_address(url.host, literal);
    if (literal) // a name, not an address: send it for the server to pick its certificate
        SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str());
    tls.set_verify_callback(net::ssl::host_name_verification(url.host));
    beast::get_lowest_layer(tls).expires_after(timeouts.connect);
    auto [handshakeError] = co_await tls.async_handshake(net::ssl::stream_base::client, kTuple);
    if (handshakeError) {
        reply.failure = "TLS handshake failed: " + describe(handshakeError);
        co_return reply;
    }
    co_return co_await exchange(tls, url, headers, std::move(body), sink, timeouts);
}

} // namespace tolvane::server::http
