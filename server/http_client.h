// SPDX-License-Identifier: MIT
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::server::http {

using boost::asio::awaitable;

struct Url {
    bool tls = false;
    std::string host; // without brackets
    std::string port;
    std::string path;      // may be empty
    std::string authority; // host[:port] as written, for the Host header
    std::string origin;    // scheme://authority
};

// An http:// or https:// URL without user information or query; nullopt otherwise.
std::optional<Url> parseUrl(const std::string& url);

struct ClientTimeouts {
    std::chrono::milliseconds connect = std::chrono::seconds(10);
    // Between two pieces of the response: a model may think for a while before it writes.
    std::chrono::milliseconds read = std::chrono::seconds(120);
};

struct ClientReply {
    bool connected = false; // the connection (and its TLS handshake) was made
    int status = 0;         // 0: no response head arrived
    std::string failure;    // why the exchange broke off; empty when it completed or the sink stopped it
    bool stopped = false;   // the sink asked to stop reading
};

// Receives the response body as it arrives; returns false to stop reading.
using BodySink = std::function<awaitable<bool>(int status, std::string_view bytes)>;

// One POST on a fresh connection, on the calling coroutine's executor: no thread waits for
// the answer. HTTPS is verified against the system's CAs (and SSL_CERT_FILE / SSL_CERT_DIR).
awaitable<ClientReply> post(const Url& url, const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string body, const BodySink& sink, ClientTimeouts timeouts = {});

} // namespace tolvane::server::http
