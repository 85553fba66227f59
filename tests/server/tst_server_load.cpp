// SPDX-License-Identifier: MIT
// The server under many connections at once, driven from Asio coroutines over real
// sockets: slow and idle clients must not hold up the others, long answers must stream side
// by side, and the limits of each stage of a request must hold.
#include "tests/server/server_process.h"

#include <httplib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <QJsonDocument>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

tcp::endpoint endpointOf(const ServerProcess& server)
{
    return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(QUrl(server.url()).port())};
}

std::string get(const char* path, bool keepAlive)
{
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
        (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
}

// A socket bound to `from`, another loopback address than the server's 127.0.0.1, so the
// server sees a second client address.
tcp::socket socketFrom(const net::any_io_executor& executor, const char* from)
{
    tcp::socket socket(executor);
    if (from) {
        socket.open(tcp::v4());
        socket.bind({net::ip::make_address(from), 0});
    }
    return socket;
}

// Connects (from `from` when given), sends `request` and reads until the server closes or
// `enough` says so.
net::awaitable<std::string> exchange(tcp::endpoint to, std::string request,
                                     std::function<bool(const std::string&)> enough = {},
                                     const char* from = nullptr)
{
    tcp::socket socket = socketFrom(co_await net::this_coro::executor, from);
    auto [connectError] = co_await socket.async_connect(to, kTuple);
    if (connectError)
        co_return std::string();
    co_await net::async_write(socket, net::buffer(request), kTuple);
    std::string received;
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), kTuple);
        received.append(buf, n);
        if (ec || (enough && enough(received)))
            break;
    }
    co_return received;
}

// Runs the clients on a thread of their own until `finished` is true or `limit` passes, while
// this thread keeps reading the server's log (a full pipe would stall the server).
template<typename Spawn>
void drive(ServerProcess& server, std::chrono::seconds limit, const std::atomic<bool>& finished, Spawn spawn)
{
    net::io_context io;
    spawn(io);
    std::thread clients([&] { io.run_for(limit); });
    const auto start = Clock::now();
    while (!finished && Clock::now() - start < limit) {
        QTest::qWait(20);
        server.log();
    }
    io.stop();
    clients.join();
}

void raiseFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

class ServerLoadTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void slowHeadersHoldUpNobody();
    void thousandStreamedAsksComplete();
    void idleConnectionsHoldUpNobody();
    void waitingConnectionsMakeRoom();
    void oneAddressCannotTakeEveryConnection();
    void oversizedBodyIsRefusedBeforeItIsSent();
    void bodyBelowTheMinimumRateIsCutOff();
};

void ServerLoadTest::initTestCase()
{
    raiseFileLimit();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2400)
        QSKIP("needs an open-file limit of at least 2400");
}

// 300 clients send their request head one byte every half second; meanwhile every other
// request is answered at once, and the slow ones are cut off when the head's time is up.
void ServerLoadTest::slowHeadersHoldUpNobody()
{
    constexpr int kSlowClients = 300;
    constexpr int kProbes = 10;
    ServerProcess server;
    QVERIFY(server.start());
    const tcp::endpoint to = endpointOf(server);
    std::vector<double> closedAfter(kSlowClients, -1);
    std::vector<double> probeMs;
    std::vector<bool> probeOk;
    std::atomic<int> slowClosed{0};
    std::atomic<bool> finished{false};
    const auto start = Clock::now();

    drive(server, 16s, finished, [&](net::io_context& io) {
        for (int i = 0; i < kSlowClients; ++i) {
            net::co_spawn(
                io,
                [&, i]() -> net::awaitable<void> {
                    auto socket = std::make_shared<tcp::socket>(co_await net::this_coro::executor);
                    co_await socket->async_connect(to, kTuple);
                    // Read while writing: the read ends when the server closes the connection.
                    net::co_spawn(
                        socket->get_executor(),
                        [&, i, socket]() -> net::awaitable<void> {
                            char buf[512];
                            for (;;) {
                                auto [ec, n] = co_await socket->async_read_some(net::buffer(buf), kTuple);
                                if (ec)
                                    break;
                            }
                            closedAfter[i] = msSince(start);
                            if (++slowClosed == kSlowClients && probeMs.size() == kProbes)
                                finished = true;
                        },
                        net::detached);
                    const std::string head = "GET /auth/config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
                    net::steady_timer pause(co_await net::this_coro::executor);
                    for (std::size_t at = 0; closedAfter[i] < 0; ++at) {
                        const char byte = at < head.size() ? head[at] : 'a';
                        auto [ec, n] = co_await net::async_write(*socket, net::buffer(&byte, 1), kTuple);
                        if (ec)
                            break;
                        pause.expires_after(500ms);
                        co_await pause.async_wait(kTuple);
                    }
                },
                net::detached);
        }
        net::co_spawn(
            io,
            [&]() -> net::awaitable<void> {
                net::steady_timer pause(co_await net::this_coro::executor);
                pause.expires_after(1s);
                co_await pause.async_wait(kTuple);
                for (int i = 0; i < kProbes; ++i) {
                    const auto sent = Clock::now();
                    const std::string reply = co_await exchange(to, get("/auth/config", false));
                    probeOk.push_back(reply.rfind("HTTP/1.1 200", 0) == 0);
                    probeMs.push_back(msSince(sent));
                    pause.expires_after(300ms);
                    co_await pause.async_wait(kTuple);
                }
                if (slowClosed == kSlowClients)
                    finished = true;
            },
            net::detached);
    });

    QCOMPARE(probeMs.size(), std::size_t(kProbes));
    QVERIFY(std::all_of(probeOk.begin(), probeOk.end(), [](bool ok) { return ok; }));
    const double slowest = *std::max_element(probeMs.begin(), probeMs.end());
    qInfo("%d slow clients; the slowest of %d other requests took %.1f ms", kSlowClients, kProbes, slowest);
    QVERIFY2(slowest < 1000, qPrintable(QString::number(slowest)));
    QCOMPARE(slowClosed.load(), kSlowClients);
    const auto [first, last] = std::minmax_element(closedAfter.begin(), closedAfter.end());
    qInfo("slow clients cut off after %.1f to %.1f s", *first / 1000, *last / 1000);
    // The head's limit is 10 s from the connection; they connected at once.
    QVERIFY(*first > 9000 && *last < 13000);
}

// Each ask streams its answer over half a second; 1000 of them at once all finish, in far
// less time than one after the other would take.
void ServerLoadTest::thousandStreamedAsksComplete()
{
    constexpr int kAsks = 1000;
    ServerProcess server;
    server.addUser("ada@example.com", "pw-ada");
    QVERIFY(server.start());
    auto c = server.client();
    const HttpReply login = httpRequest(*c, "POST", "/auth/login",
                                        signInBody({{"email", "ada@example.com"}, {"password", "pw-ada"}}));
    QCOMPARE(login.status, 200);
    const std::string token = login.json()->value("token").toString().toStdString();
    const std::string body = R"({"text":"/slow one two three","device":"mac"})";
    const std::string request = "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Authorization: Bearer " +
        token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    const tcp::endpoint to = endpointOf(server);
    std::atomic<int> complete{0};
    std::atomic<int> answered{0};
    std::atomic<bool> finished{false};
    const auto start = Clock::now();
    drive(server, 60s, finished, [&](net::io_context& io) {
        for (int i = 0; i < kAsks; ++i)
            net::co_spawn(
                io,
                [&]() -> net::awaitable<void> {
                    const std::string reply = co_await exchange(to, request);
                    if (reply.rfind("HTTP/1.1 200", 0) == 0 &&
                        reply.find("event: done") != std::string::npos && reply.size() >= 5 &&
                        reply.compare(reply.size() - 5, 5, "0\r\n\r\n") == 0)
                        ++complete;
                    if (++answered == kAsks)
                        finished = true;
                },
                net::detached);
    });
    const double seconds = msSince(start) / 1000;
    qInfo("%d of %d streamed asks of 0.4 s complete in %.2f s", complete.load(), kAsks, seconds);
    QCOMPARE(complete.load(), kAsks);
    QTRY_COMPARE_WITH_TIMEOUT(
        server.sql("SELECT COUNT(*) FROM asks WHERE answer = 'You asked: one two three'"),
        QString::number(kAsks), 10000);
}

// A thousand connections that made a request and then wait: new requests are answered at once.
void ServerLoadTest::idleConnectionsHoldUpNobody()
{
    constexpr int kIdle = 1000;
    constexpr int kProbes = 10;
    ServerProcess server;
    QVERIFY(server.start());
    const tcp::endpoint to = endpointOf(server);
    std::atomic<int> idle{0};
    std::vector<double> probeMs;
    std::vector<bool> probeOk;
    std::atomic<bool> finished{false};
    drive(server, 30s, finished, [&](net::io_context& io) {
        net::co_spawn(
            io,
            [&]() -> net::awaitable<void> {
                auto executor = co_await net::this_coro::executor;
                // Kept open in this frame, which goes with the io_context.
                std::vector<std::shared_ptr<tcp::socket>> held;
                for (int i = 0; i < kIdle; ++i) {
                    auto socket = std::make_shared<tcp::socket>(executor);
                    co_await socket->async_connect(to, kTuple);
                    const std::string request = get("/health", true);
                    co_await net::async_write(*socket, net::buffer(request), kTuple);
                    std::string received;
                    char buf[1024];
                    while (received.find("{\"ok\":true}") == std::string::npos) {
                        auto [ec, n] = co_await socket->async_read_some(net::buffer(buf), kTuple);
                        if (ec)
                            break;
                        received.append(buf, n);
                    }
                    if (received.find("{\"ok\":true}") != std::string::npos)
                        ++idle;
                    held.push_back(socket);
                }
                for (int i = 0; i < kProbes; ++i) {
                    const auto sent = Clock::now();
                    const std::string reply = co_await exchange(to, get("/auth/config", false));
                    probeOk.push_back(reply.rfind("HTTP/1.1 200", 0) == 0);
                    probeMs.push_back(msSince(sent));
                }
                finished = true;
            },
            net::detached);
    });
    QCOMPARE(idle.load(), kIdle);
    QCOMPARE(probeMs.size(), std::size_t(kProbes));
    QVERIFY(std::all_of(probeOk.begin(), probeOk.end(), [](bool ok) { return ok; }));
    const double slowest = *std::max_element(probeMs.begin(), probeMs.end());
    qInfo("%d idle connections; the slowest of %d other requests took %.1f ms", kIdle, kProbes, slowest);
    QVERIFY2(slowest < 1000, qPrintable(QString::number(slowest)));
}

// With room for 100 connections, 20 kept-alive and 100 that never send a byte: connections
// waiting for a head, silent ones included, are closed, the longest waiting first, and new
// clients are served.
void ServerLoadTest::waitingConnectionsMakeRoom()
{
    ServerProcess server;
    QVERIFY(server.start({"--max-connections", "100", "--max-connections-per-address", "1000"}));
    const tcp::endpoint to = endpointOf(server);
    std::atomic<int> closed{0};
    int served = 0;
    std::atomic<bool> finished{false};
    drive(server, 30s, finished, [&](net::io_context& io) {
        net::co_spawn(
            io,
            [&]() -> net::awaitable<void> {
                auto executor = co_await net::this_coro::executor;
                std::vector<std::shared_ptr<tcp::socket>> held;
                auto watch = [&](std::shared_ptr<tcp::socket> socket) {
                    held.push_back(socket);
                    // Notice when the server closes it.
                    net::co_spawn(
                        executor,
                        [&, socket]() -> net::awaitable<void> {
                            char b[64];
                            auto [ec, n] = co_await socket->async_read_some(net::buffer(b), kTuple);
                            if (ec)
                                ++closed;
                        },
                        net::detached);
                };
                for (int i = 0; i < 20; ++i) {
                    auto socket = std::make_shared<tcp::socket>(executor);
                    co_await socket->async_connect(to, kTuple);
                    const std::string request = get("/health", true);
                    co_await net::async_write(*socket, net::buffer(request), kTuple);
                    char buf[1024];
                    co_await socket->async_read_some(net::buffer(buf), kTuple);
                    watch(socket);
                }
                for (int i = 0; i < 100; ++i) {
                    auto socket = std::make_shared<tcp::socket>(executor);
                    co_await socket->async_connect(to, kTuple);
                    watch(socket);
                }
                for (int i = 0; i < 40; ++i) {
                    const std::string reply =
                        co_await exchange(to, get("/auth/config", false), {}, "127.0.0.2");
                    served += reply.rfind("HTTP/1.1 200", 0) == 0;
                }
                finished = true;
            },
            net::detached);
    });
    qInfo("%d waiting connections were closed to serve %d new ones", closed.load(), served);
    QCOMPARE(served, 40);
    QVERIFY(closed >= 30);
}

// One address holds half the connections at the most (50 of 100 here): beyond that it is
// told 503 at once, while another address is served; once it lets go it is served again.
void ServerLoadTest::oneAddressCannotTakeEveryConnection()
{
    ServerProcess server;
    QVERIFY(server.start({"--max-connections", "100"}));
    const tcp::endpoint to = endpointOf(server);
    std::string refused, other, afterwards;
    std::atomic<bool> finished{false};
    drive(server, 30s, finished, [&](net::io_context& io) {
        net::co_spawn(
            io,
            [&]() -> net::awaitable<void> {
                auto executor = co_await net::this_coro::executor;
                std::vector<std::shared_ptr<tcp::socket>> silent;
                for (int i = 0; i < 300; ++i) {
                    silent.push_back(std::make_shared<tcp::socket>(executor));
                    co_await silent.back()->async_connect(to, kTuple);
                }
                net::steady_timer pause(executor);
                pause.expires_after(200ms);
                co_await pause.async_wait(kTuple);
                refused = co_await exchange(to, get("/auth/config", false));
                other = co_await exchange(to, get("/auth/config", false), {}, "127.0.0.2");
                for (auto& s : silent)
                    s->close();
                pause.expires_after(300ms);
                co_await pause.async_wait(kTuple);
                afterwards = co_await exchange(to, get("/auth/config", false));
                finished = true;
            },
            net::detached);
    });
    QVERIFY2(refused.rfind("HTTP/1.1 503", 0) == 0, refused.c_str());
    QVERIFY(refused.find("Retry-After: 1") != std::string::npos);
    QVERIFY(refused.find("Too many connections from this address.") != std::string::npos);
    QVERIFY2(other.rfind("HTTP/1.1 200", 0) == 0, other.c_str());
    QVERIFY2(afterwards.rfind("HTTP/1.1 200", 0) == 0, afterwards.c_str());
}

// A body declared larger than the limit is refused as soon as the head is in: the client
// does not have to send it (nor wait for a time-out) to learn so.
void ServerLoadTest::oversizedBodyIsRefusedBeforeItIsSent()
{
    ServerProcess server;
    QVERIFY(server.start());
    const tcp::endpoint to = endpointOf(server);
    const std::string head =
        "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const auto headOnly = [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; };
    std::string declared, expecting, chunked;
    double declaredMs = 0;
    std::atomic<bool> finished{false};
    drive(server, 20s, finished, [&](net::io_context& io) {
        net::co_spawn(
            io,
            [&]() -> net::awaitable<void> {
                const auto sent = Clock::now();
                declared = co_await exchange(to, head + "Content-Length: 1000000000\r\n\r\n", headOnly);
                declaredMs = msSince(sent);
                expecting = co_await exchange(
                    to, head + "Content-Length: 1000000000\r\nExpect: 100-continue\r\n\r\n", headOnly);
                // No length declared: the chunks are counted as they come.
                std::string body = head + "Transfer-Encoding: chunked\r\n\r\n";
                for (int i = 0; i < 40; ++i)
                    body += "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
                chunked = co_await exchange(to, body, headOnly);
                finished = true;
            },
            net::detached);
    });
    QVERIFY2(declared.rfind("HTTP/1.1 413", 0) == 0, declared.c_str());
    QVERIFY(declared.find("Connection: close") != std::string::npos);
    qInfo("a body of 1 GB was refused %.1f ms after its head", declaredMs);
    QVERIFY(declaredMs < 1000);
    QVERIFY2(expecting.rfind("HTTP/1.1 413", 0) == 0, expecting.c_str()); // and no 100 Continue
    QVERIFY2(chunked.rfind("HTTP/1.1 413", 0) == 0, chunked.c_str());
    auto c = server.client();
    QCOMPARE(httpRequest(*c, "GET", "/auth/config").status, 200);
}

// A body must keep coming at 8 KB/s once its 10 s of grace are over: 1 KB/s is cut off
// after about 11.4 s, while a body sent at 40 KB/s in pieces is read to its end.
void ServerLoadTest::bodyBelowTheMinimumRateIsCutOff()
{
    ServerProcess server;
    QVERIFY(server.start());
    const tcp::endpoint to = endpointOf(server);
    const std::string head = "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: application/json\r\nContent-Length: 200000\r\n\r\n";
    double slowClosedAfter = -1;
    std::string steadyReply;
    std::atomic<int> ended{0};
    std::atomic<bool> finished{false};
    // Sends the head, then `piece` bytes every `every` until the server closes or all is sent.
    auto sender = [&](std::size_t piece, std::chrono::milliseconds every, double* closedAfter,
                      std::string* reply) -> net::awaitable<void> {
        auto socket = std::make_shared<tcp::socket>(co_await net::this_coro::executor);
        co_await socket->async_connect(to, kTuple);
        co_await net::async_write(*socket, net::buffer(head), kTuple);
        const auto start = Clock::now();
        // Shared with the reader, which may outlive this coroutine.
        auto closed = std::make_shared<bool>(false);
        net::co_spawn(
            socket->get_executor(),
            [&, socket, start, closed, closedAfter, reply]() -> net::awaitable<void> {
                char buf[4096];
                for (;;) {
                    auto [ec, n] = co_await socket->async_read_some(net::buffer(buf), kTuple);
                    if (reply)
                        reply->append(buf, n);
                    if (ec)
                        break;
                }
                *closed = true;
                if (closedAfter)
                    *closedAfter = msSince(start);
                if (++ended == 2)
                    finished = true;
            },
            net::detached);
        const std::string bytes(piece, ' ');
        net::steady_timer pause(co_await net::this_coro::executor);
        for (std::size_t sent = 0; sent < 200000 && !*closed; sent += piece) {
            auto [ec, n] = co_await net::async_write(*socket, net::buffer(bytes), kTuple);
            if (ec)
                break;
            pause.expires_after(every);
            co_await pause.async_wait(kTuple);
        }
    };
    drive(server, 25s, finished, [&](net::io_context& io) {
        net::co_spawn(io, sender(100, 100ms, &slowClosedAfter, nullptr), net::detached);
        net::co_spawn(io, sender(20000, 500ms, nullptr, &steadyReply), net::detached);
    });
    qInfo("a body sent at 1 KB/s was cut off after %.1f s", slowClosedAfter / 1000);
    QVERIFY2(slowClosedAfter > 10500 && slowClosedAfter < 15000,
             qPrintable(QString::number(slowClosedAfter)));
    // Read to its end: spaces are no JSON object.
    QVERIFY2(steadyReply.rfind("HTTP/1.1 400", 0) == 0, steadyReply.c_str());
}

QTEST_GUILESS_MAIN(ServerLoadTest)
#include "tst_server_load.moc"
