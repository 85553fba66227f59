// SPDX-License-Identifier: MIT
#pragma once

#include "server/http_message.h"
#include "server/outcome.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::server::http {

// What one connection may take from the server at each stage of a request.
struct Limits {
    std::size_t maxBodyBytes = 2 * 1024 * 1024;
    std::uint32_t maxHeaderBytes = 16 * 1024;
    // From accepting the connection, or from the first byte of a later request, to the
    // end of the head (TLS handshake included).
    std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    // The body must arrive at minBodyRate bytes a second, after this grace.
    std::chrono::milliseconds bodyGrace = std::chrono::seconds(10);
    std::size_t minBodyRate = 8 * 1024;
    // One write of the response (a client that stops reading is dropped after it).
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
    // Connections beyond this get a 503; above shedIdleShare of it, idle keep-alive
    // connections are closed, oldest first, to make room.
    int maxConnections = 10000;
    double shedIdleShare = 0.9;
    // Connections from one client address at once (0: half of maxConnections). Behind a
    // trusted proxy the address is the one it forwards, counted per request in progress.
    int maxPerAddress = 0;
    std::vector<std::string> trustedProxies;
};

// The HTTP/1.1 (optionally TLS) listener: one coroutine per connection, each connection
// living on one of `threads` single-threaded io_contexts from accept to close, so a request
// never crosses threads or takes a lock of the event loop. Every request goes to one
// handler; the server itself answers what never reaches it (malformed requests, bodies over
// the limit, the connection limits) and writes one access-log line per response to
// standard error.
class Server {
public:
    using Handler = std::function<awaitable<Response>(Request&)>;

    Server(unsigned threads, Handler handler, Limits limits);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the certificate chain and private key (PEM); the listener speaks TLS from then on.
    Outcome<bool, std::string> useTls(const std::string& certPath, const std::string& keyPath);
    // Binds and listens; port 0 picks a free port. The bound port, or why not.
    Outcome<int, std::string> listen(const std::string& host, int port, int backlog);
    // Accepts and serves on the threads (the calling one among them) until stop() and the
    // end of the last connection.
    void run();
    // Stops accepting and closes idle connections; requests in progress finish. Any thread.
    void stop();

    int connections() const;
    const Limits& limits() const;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace tolvane::server::http
