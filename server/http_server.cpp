// SPDX-License-Identifier: MIT
#include "server/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "server/rate_limiter.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <list>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <strings.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace tolvane::server::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// After refusing a request whose body was not read, the rest of it is read and dropped
// for this long (or up to this many bytes), so the client sees the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(3);
constexpr std::size_t kLingerBytes = 32 * 1024 * 1024;
// The head of a request refused for the connection limit must come quickly.
constexpr auto kRefusalHeadTimeout = std::chrono::seconds(2);
constexpr auto kTlsShutdownTimeout = std::chrono::seconds(1);
constexpr std::size_t kFirstReadBytes = 2048;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// Connections taken at once when several are waiting, before the loop's others get a turn.
constexpr int kAcceptBatch = 1024;
// How often the server looks whether load has fallen enough to give freed memory back to
// the system (glibc keeps it in its arenas otherwise).
constexpr auto kTrimInterval = std::chrono::seconds(5);
constexpr int kTrimMinimumPeak = 8;
constexpr std::string_view kAddressBusyMessage = "Too many connections from this address.";

// Sent, without reading the request, to a connection over its address's limit: the cheapest
// answer, so a flood from one address costs the others nothing.
const std::string& addressBusyReply()
{
    static const std::string reply = [] {
        const std::string body = "{\"error\":\"" + std::string(kAddressBusyMessage) + "\"}";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
               "Connection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    return reply;
}

// Errors of the request itself (answered 400), as opposed to the connection ending.
bool isMalformed(const beast::error_code& ec)
{
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category())
        return false;
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
        ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// The status to refuse a request head with for its framing (RFC 9112), or 0 when it is
// sound: HTTP/1.1 needs exactly one Host; a Transfer-Encoding must end in chunked (else
// the body's length is unknown: 400), name it once, and add no coding this server cannot
// undo (501).
int framingProblem(const bhttp::request_header<>& head)
{
    const auto hosts = head.equal_range(bhttp::field::host);
    const auto hostCount = std::distance(hosts.first, hosts.second);
    if (hostCount > 1 || (head.version() >= 11 && (hostCount == 0 || hosts.first->value().empty())))
        return 400;
    std::vector<std::string> codings;
    for (const auto& field : head) {
        if (field.name() != bhttp::field::transfer_encoding)
            continue;
        for (const auto& item : bhttp::token_list(field.value())) {
            std::string coding(item.data(), item.size());
            coding.erase(std::min(coding.find(';'), coding.size()));
            for (char& c : coding)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            codings.push_back(coding);
        }
        if (codings.empty())
            return 400; // an empty Transfer-Encoding names no coding at all
    }
    if (codings.empty())
        return 0;
    if (codings.back() != "chunked" || std::count(codings.begin(), codings.end(), "chunked") > 1)
        return 400;
    return codings.size() > 1 ? 501 : 0;
}

std::string peerAddress(const tcp::socket& socket)
{
    beast::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec)
        return "-";
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

template<typename Stream> class StreamWriter : public ChunkWriter {
public:
    StreamWriter(Stream& stream, std::chrono::milliseconds timeout, bool chunked)
        : m_stream(stream), m_timeout(timeout), m_chunked(chunked)
    {
    }

    awaitable<bool> write(std::string_view bytes) override
    {
        if (m_failed)
            co_return false;
        if (bytes.empty())
            co_return true;
        auto& tcp = beast::get_lowest_layer(m_stream);
        tcp.expires_after(m_timeout);
        beast::error_code ec;
        if (m_chunked)
            std::tie(ec, std::ignore) = co_await net::async_write(
                m_stream, bhttp::make_chunk(net::const_buffer(bytes.data(), bytes.size())), kTuple);
        else
            std::tie(ec, std::ignore) =
                co_await net::async_write(m_stream, net::const_buffer(bytes.data(), bytes.size()), kTuple);
        tcp.expires_never();
        if (ec)
            m_failed = true;
        co_return !m_failed;
    }

    bool failed() const { return m_failed; }

private:
    Stream& m_stream;
    std::chrono::milliseconds m_timeout;
    bool m_chunked;
    bool m_failed = false;
};

} // namespace

// Shared between a session coroutine and the registry of waiting connections (those that
// have not sent a whole request head yet: new ones, and kept-alive ones between requests).
struct Connection {
    // Counts the connections closed to make room that have not ended yet, so a new client
    // is not refused for room that is already being freed.
    explicit Connection(std::shared_ptr<std::atomic<int>> shedding) : shedding(std::move(shedding)) {}
    ~Connection()
    {
        if (shed)
            --*shedding;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::shared_ptr<std::atomic<int>> shedding;
    bool shed = false; // guarded by Impl::waitingMutex until the connection ends
    net::any_io_executor executor;
    beast::tcp_stream* tcp = nullptr; // set while the session runs; touched on its thread only
    bool waiting = false;
    bool listed = false; // guarded by Impl::waitingMutex
    std::list<std::weak_ptr<Connection>>::iterator entry;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(unsigned threads, Handler handler, Limits limits) : handler(std::move(handler)), limits(limits)
    {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) {
            ios.push_back(std::make_unique<net::io_context>(1));
            guards.emplace_back(ios.back()->get_executor());
        }
        acceptor.emplace(*ios.front());
        trimTimer.emplace(*ios.front());
        if (this->limits.maxPerAddress <= 0)
            this->limits.maxPerAddress = std::max(1, this->limits.maxConnections / 2);
    }

    std::vector<std::unique_ptr<net::io_context>> ios;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::size_t nextContext = 0; // used by the accept loop only
    Handler handler;
    Limits limits;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> trimTimer;
    std::optional<net::ssl::context> tls;
    std::atomic<int> connections{0};
    // Connections closed by shedWaiting() that have not ended yet.
    std::shared_ptr<std::atomic<int>> shedding = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> peakSinceTrim{0};
    std::atomic<bool> stopping{false};
    std::mutex waitingMutex;
    std::list<std::weak_ptr<Connection>> waitingList;
    std::mutex addressMutex;
    std::unordered_map<std::string, int> perAddress;

    int shedThreshold() const
    {
        return std::max(1, static_cast<int>(limits.maxConnections * limits.shedIdleShare));
    }

    bool trustedPeer(const std::string& address) const
    {
        return std::find(limits.trustedProxies.begin(), limits.trustedProxies.end(), address) !=
            limits.trustedProxies.end();
    }

    // Counts one more connection (or proxied request) from `address`; false, counting
    // nothing, when it already has its share.
    bool takeAddress(const std::string& address)
    {
        std::lock_guard lock(addressMutex);
        int& n = perAddress[address];
        if (n >= limits.maxPerAddress) {
            if (n == 0)
                perAddress.erase(address);
            return false;
        }
        ++n;
        return true;
    }

    void releaseAddress(const std::string& address)
    {
        std::lock_guard lock(addressMutex);
        const auto it = perAddress.find(address);
        if (it != perAddress.end() && --it->second <= 0)
            perAddress.erase(it);
    }

    // False when the server is stopping, so the connection should close instead of waiting.
    bool enterWaiting(const std::shared_ptr<Connection>& c)
    {
        std::lock_guard lock(waitingMutex);
        c->waiting = true;
        c->entry = waitingList.insert(waitingList.end(), c);
        c->listed = true;
        return !stopping;
    }

    void leaveWaiting(Connection& c)
    {
        if (!c.waiting)
            return;
        std::lock_guard lock(waitingMutex);
        if (c.listed)
            waitingList.erase(c.entry);
        c.listed = false;
        c.waiting = false;
    }

    // Closes up to `count` connections that wait for a request head, the longest waiting
    // first: kept-alive ones and new ones that have not sent (all of) a head alike, so
    // connections that never send a byte cannot fill the server up.
    void shedWaiting(std::size_t count)
    {
        std::vector<std::shared_ptr<Connection>> victims;
        {
            std::lock_guard lock(waitingMutex);
            while (victims.size() < count && !waitingList.empty()) {
                auto c = waitingList.front().lock();
                waitingList.pop_front();
                if (c) {
                    c->listed = false;
                    c->shed = true;
                    ++*shedding;
                    victims.push_back(std::move(c));
                }
            }
        }
        for (auto& c : victims)
            net::post(c->executor, [c] {
                if (c->waiting && c->tcp)
                    c->tcp->cancel();
            });
    }

    awaitable<void> acceptLoop()
    {
        auto self = shared_from_this();
        for (;;) {
            net::io_context& target = *ios[nextContext++ % ios.size()];
            auto [ec, socket] =
                co_await acceptor->async_accept(net::any_io_executor(target.get_executor()), kTuple);
            if (ec) {
                if (ec == net::error::operation_aborted || !acceptor->is_open() || stopping)
                    co_return;
                // Out of file descriptors or a transient failure: try again shortly.
                net::steady_timer pause(acceptor->get_executor(), kAcceptRetry);
                co_await pause.async_wait(kTuple);
                continue;
            }
            admit(std::move(socket));
            // The accept above waited its turn behind every ready connection of this
            // thread's loop: under load, connections that arrive together would each wait
            // a whole turn (1024 at once: the last after about a second, its first request
            // with it). Take every one already waiting now, without waiting again. Near the
            // limit one at a time, so the connections shed to make room are gone first.
            acceptor->non_blocking(true, ec);
            for (int taken = 0; !ec && !stopping && taken < kAcceptBatch && connections < shedThreshold();
                 ++taken) {
                net::io_context& next = *ios[nextContext++ % ios.size()];
                tcp::socket more = acceptor->accept(next, ec);
                if (!ec)
                    admit(std::move(more));
            }
        }
    }

    void admit(tcp::socket socket)
    {
        std::string remote = peerAddress(socket);
        const bool proxied = trustedPeer(remote);
        if (!proxied && !takeAddress(remote)) {
            refuseAtOnce(socket);
            return;
        }
        const int count = ++connections;
        int peak = peakSinceTrim.load();
        while (count > peak && !peakSinceTrim.compare_exchange_weak(peak, count)) {}
        // Connections already being closed to make room do not count against the limit.
        const int live = count - shedding->load();
        const bool refuse = live > limits.maxConnections;
        if (!refuse && live > shedThreshold())
            shedWaiting(static_cast<std::size_t>(live - shedThreshold()));
        auto executor = socket.get_executor();
        net::co_spawn(executor, session(std::move(socket), std::move(remote), proxied, refuse),
                      net::detached);
    }

    static void refuseAtOnce(tcp::socket& socket)
    {
        beast::error_code ignored;
        socket.non_blocking(true, ignored);
        socket.write_some(net::buffer(addressBusyReply()), ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Gives memory back to the system once the connections have fallen to half their peak:
    // the buffers of thousands of streams stay in the allocator's arenas otherwise.
    awaitable<void> trimLoop()
    {
        auto self = shared_from_this();
        while (!stopping) {
            trimTimer->expires_after(kTrimInterval);
            auto [ec] = co_await trimTimer->async_wait(kTuple);
            if (ec || stopping)
                co_return;
            const int now = connections.load();
            const int peak = peakSinceTrim.load();
            if (peak >= kTrimMinimumPeak && now <= peak / 2) {
                ::malloc_trim(0);
                peakSinceTrim = now;
            }
        }
    }

    awaitable<void> session(tcp::socket socket, std::string remote, bool proxied, bool refuse)
    {
        auto self = shared_from_this();
        struct Count {
            Impl& impl;
            const std::string& remote;
            bool counted;
            ~Count()
            {
                --impl.connections;
                if (counted)
                    impl.releaseAddress(remote);
            }
        } count{*this, remote, !proxied};
        auto conn = std::make_shared<Connection>(shedding);
        conn->executor = socket.get_executor();
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (!enterWaiting(conn)) {
            leaveWaiting(*conn);
            co_return;
        }
        try {
            if (tls) {
                beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
                auto& lowest = beast::get_lowest_layer(stream);
                conn->tcp = &lowest;
                lowest.expires_after(refuse ? kRefusalHeadTimeout : limits.headTimeout);
                auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, kTuple);
                if (!ec) {
                    const bool clean = co_await serve(stream, conn, remote, proxied, refuse);
                    if (clean) {
                        lowest.expires_after(kTlsShutdownTimeout);
                        co_await stream.async_shutdown(kTuple);
                    }
                }
            } else {
                beast::tcp_stream stream(std::move(socket));
                conn->tcp = &stream;
                stream.expires_after(refuse ? kRefusalHeadTimeout : limits.headTimeout);
                co_await serve(stream, conn, remote, proxied, refuse);
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "connection from %s failed: %s\n", remote.c_str(), e.what());
        }
        leaveWaiting(*conn);
        conn->tcp = nullptr;
    }

    // Answers requests on one connection until it closes; true when it ended cleanly (no
    // timeout or broken transport), so a TLS close notification is worth sending.
    template<typename Stream>
    awaitable<bool> serve(Stream& stream, const std::shared_ptr<Connection>& conn, const std::string& remote,
                          bool proxied, bool refuse)
    {
        auto& tcp = beast::get_lowest_layer(stream);
        beast::flat_buffer buffer;
        bool first = true;
        for (;;) {
            if (!first) {
                if (stopping)
                    co_return true;
                if (!enterWaiting(conn)) {
                    leaveWaiting(*conn);
                    co_return true;
                }
                if (buffer.size() == 0) {
                    tcp.expires_after(limits.idleTimeout);
                    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstReadBytes), kTuple);
                    if (ec) {
                        leaveWaiting(*conn);
                        co_return false;
                    }
                    buffer.commit(n);
                }
                tcp.expires_after(limits.headTimeout);
            }
            first = false;

            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(limits.maxHeaderBytes);
            parser.body_limit(boost::none); // checked below, before any of the body is read
            auto [headError, headBytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
            leaveWaiting(*conn);
            if (headError) {
                if (headError == bhttp::error::header_limit)
                    co_await refuseAndLinger(stream, Response::standardError(431), 11);
                else if (isMalformed(headError))
                    co_await refuseAndLinger(stream, Response::standardError(400), 11);
                co_return false;
            }
            const auto& head = parser.get();
            const unsigned version = head.version();
            if (refuse) {
                Response busy = Response::standardError(503);
                busy.header("Retry-After", "1");
                co_await refuseAndLinger(stream, std::move(busy), version);
                logLine(std::string(head.method_string()), std::string(head.target()), 503, remote);
                co_return false;
            }
            if (head.target().empty() || head.target().front() != '/') {
                co_await refuseAndLinger(stream, Response::standardError(400), version);
                co_return false;
            }
            if (const int problem = framingProblem(head)) {
                co_await refuseAndLinger(stream, Response::standardError(problem), version);
                logLine(std::string(head.method_string()), std::string(head.target()), problem, remote);
                co_return false;
            }
            if (const auto length = parser.content_length(); length && *length > limits.maxBodyBytes) {
                co_await refuseAndLinger(stream, Response::standardError(413), version);
                logLine(std::string(head.method_string()), std::string(head.target()), 413, remote);
                co_return false;
            }
            parser.body_limit(limits.maxBodyBytes);

            if (!parser.is_done()) {
                if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    tcp.expires_after(limits.writeTimeout);
                    auto [ec, n] = co_await net::async_write(
                        stream, net::const_buffer(kContinue.data(), kContinue.size()), kTuple);
                    if (ec)
                        co_return false;
                }
                const auto bodyStart = Clock::now();
                while (!parser.is_done()) {
                    const std::size_t received = parser.get().body().size();
                    tcp.expires_at(bodyStart + limits.bodyGrace +
                                   std::chrono::milliseconds(received * 1000 /
                                                             std::max<std::size_t>(1, limits.minBodyRate)));
                    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
                    if (ec == bhttp::error::body_limit) {
                        co_await refuseAndLinger(stream, Response::standardError(413), version);
                        co_return false;
                    }
                    if (ec) {
                        if (isMalformed(ec))
                            co_await refuseAndLinger(stream, Response::standardError(400), version);
                        co_return false;
                    }
                }
            }
            tcp.expires_never();

            Request req = toRequest(parser.release(), remote);
            const bool headOnly = req.method == "HEAD";
            const bool keepAlive = parser.keep_alive();
            // Behind a proxy one connection carries many clients: count the forwarded
            // client's requests in progress instead.
            std::string client;
            if (proxied) {
                client = clientAddress(remote, req.header("X-Forwarded-For"), limits.trustedProxies);
                if (!takeAddress(client))
                    client.clear();
            }
            struct Release {
                Impl& impl;
                const std::string& client;
                ~Release()
                {
                    if (!client.empty())
                        impl.releaseAddress(client);
                }
            } release{*this, client};
            std::optional<Response> response;
            if (proxied && client.empty()) {
                response.emplace(Response::error(503, kAddressBusyMessage));
                response->header("Retry-After", "1");
            } else {
                try {
                    response.emplace(co_await handler(req));
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "error while handling %s %s: %s\n", req.method.c_str(),
                                 logEscape(req.path).c_str(), e.what());
                    response.emplace(Response::standardError(500));
                }
            }
            const bool keep = keepAlive && !response->closesConnection() && !stopping;
            const bool written = co_await write(stream, *response, version, keep, headOnly);
            logLine(req.method, req.path, response->status(), remote);
            if (!written)
                co_return false;
            if (!keep)
                co_return true;
        }
    }

    static Request toRequest(bhttp::request<bhttp::string_body>&& message, const std::string& remote)
    {
        Request req;
        req.method = std::string(message.method_string());
        req.target = std::string(message.target());
        const auto query = req.target.find('?');
        req.path = percentDecode(std::string_view(req.target).substr(0, query), false);
        if (query != std::string::npos)
            parseQuery(std::string_view(req.target).substr(query + 1), req.params);
        req.headers.reserve(8);
        for (const auto& field : message)
            req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        req.body = std::move(message.body());
        const auto type = message[bhttp::field::content_type];
        if (type.size() >= 33 && ::strncasecmp(type.data(), "application/x-www-form-urlencoded", 33) == 0)
            parseQuery(req.body, req.params);
        req.remoteAddr = remote;
        return req;
    }

    template<typename Message> static void fillHead(Message& m, const Response& res, bool keep)
    {
        if (!res.contentType().empty())
            m.set(bhttp::field::content_type, res.contentType());
        for (const auto& [name, value] : res.headers())
            m.insert(name, value);
        m.keep_alive(keep);
    }

    template<typename Stream>
    awaitable<bool> write(Stream& stream, const Response& res, unsigned version, bool keep, bool headOnly)
    {
        auto& tcp = beast::get_lowest_layer(stream);
        if (!res.streamBody() || headOnly) {
            bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(res.status()), version};
            fillHead(m, res, keep);
            if (!headOnly)
                m.body() = res.body();
            m.content_length(res.body().size());
            tcp.expires_after(limits.writeTimeout);
            auto [ec, n] = co_await bhttp::async_write(stream, m, kTuple);
            tcp.expires_never();
            co_return !ec;
        }
        // HTTP/1.0 has no chunks: the body runs to the end of the connection.
        const bool chunked = version >= 11;
        bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(res.status()), version};
        fillHead(m, res, chunked && keep);
        if (chunked)
            m.chunked(true);
        bhttp::response_serializer<bhttp::empty_body> serializer{m};
        tcp.expires_after(limits.writeTimeout);
        auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kTuple);
        tcp.expires_never();
        if (ec)
            co_return false;
        StreamWriter<Stream> writer(stream, limits.writeTimeout, chunked);
        co_await res.streamBody()(writer);
        if (writer.failed())
            co_return false;
        if (!chunked)
            co_return false; // the end of the body is the end of the connection
        tcp.expires_after(limits.writeTimeout);
        auto [endError, endBytes] = co_await net::async_write(stream, bhttp::make_chunk_last(), kTuple);
        tcp.expires_never();
        co_return !endError;
    }

    // Answers a request the server will not read to its end, then reads and drops what the
    // client still sends for a short while, so its answer is not lost to a connection reset.
    template<typename Stream> awaitable<void> refuseAndLinger(Stream& stream, Response res, unsigned version)
    {
        res.closeConnection();
        if (!co_await write(stream, res, version, false, false))
            co_return;
        auto& tcp = beast::get_lowest_layer(stream);
        beast::error_code ignored;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
            tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
        tcp.expires_after(kLingerTime);
        std::vector<char> sink(16 * 1024);
        std::size_t dropped = 0;
        while (dropped < kLingerBytes) {
            auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), kTuple);
            if (ec)
                break;
            dropped += n;
        }
        tcp.expires_never();
    }

    static void logLine(const std::string& method, const std::string& path, int status,
                        const std::string& remote)
    {
        // Method and path only: queries and bodies may carry codes or passwords. One write
        // of the whole line: stdio's lock on standard error, taken by every I/O thread for
        // every response, was a point where they queued.
        std::string line = logEscape(method);
        line.append(" ").append(logEscape(path)).append(" ").append(std::to_string(status));
        line.append(" ").append(remote).append("\n");
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }
};

Server::Server(unsigned threads, Handler handler, Limits limits)
    : d(std::make_shared<Impl>(threads, std::move(handler), std::move(limits)))
{
}

Server::~Server() = default;

Outcome<bool, std::string> Server::useTls(const std::string& certPath, const std::string& keyPath)
{
    using Failure = Outcome<bool, std::string>;
    try {
        net::ssl::context context(net::ssl::context::tls_server);
        context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                            net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                            net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
        context.use_certificate_chain_file(certPath);
        context.use_private_key_file(keyPath, net::ssl::context::pem);
        // An idle or stalled connection then holds no read and write buffers of its own.
        SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        d->tls.emplace(std::move(context));
    } catch (const std::exception&) {
        return Failure::failure("cannot load the TLS certificate " + certPath + " or key " + keyPath);
    }
    return true;
}

Outcome<int, std::string> Server::listen(const std::string& host, int port, int backlog)
{
    using Failure = Outcome<int, std::string>;
    const std::string where = port == 0 ? host : host + ":" + std::to_string(port);
    const std::string failed = port == 0 ? "cannot listen on " + host
                                         : "cannot listen on " + where + " (address in use or not available)";
    beast::error_code ec;
    tcp::endpoint endpoint;
    const auto address = net::ip::make_address(host, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(*d->ios.front());
        const auto results = resolver.resolve(host, std::to_string(port),
                                              tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || results.empty())
            return Failure::failure(failed);
        endpoint = results.begin()->endpoint();
    }
    auto& acceptor = *d->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(backlog, ec);
    if (ec) {
        acceptor.close(ec);
        return Failure::failure(failed);
    }
    return static_cast<int>(acceptor.local_endpoint(ec).port());
}

void Server::run()
{
    net::co_spawn(d->acceptor->get_executor(), d->acceptLoop(), net::detached);
    net::co_spawn(d->acceptor->get_executor(), d->trimLoop(), net::detached);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < d->ios.size(); ++i)
        threads.emplace_back([io = d->ios[i].get()] { io->run(); });
    d->ios.front()->run();
    for (auto& t : threads)
        t.join();
}

void Server::stop()
{
    auto impl = d;
    impl->stopping = true;
    net::post(impl->acceptor->get_executor(), [impl] {
        beast::error_code ignored;
        impl->acceptor->close(ignored);
        impl->trimTimer->cancel();
        impl->shedWaiting(static_cast<std::size_t>(-1));
        // Each thread ends once its last connection has.
        for (auto& guard : impl->guards)
            guard.reset();
    });
}

int Server::connections() const
{
    return d->connections.load();
}

const Limits& Server::limits() const
{
    return d->limits;
}

} // namespace tolvane::server::http
