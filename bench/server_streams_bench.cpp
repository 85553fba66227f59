// SPDX-License-Identifier: MIT
// Concurrent long answers on one tolvane-server: N asks at once, each streamed by the echo
// responder over about ten seconds (a word every 100 ms). Prints the time to the first byte
// (p50, p99), how many answers completed, how long they took, and the server's resident
// memory per open stream. Starts its own server on a free 127.0.0.1 port with a temporary
// database.
//
//   bench_server_streams [streams (default 5000)] [words per answer (default 100)]
//                        [seconds over which the asks start (default 0: all at once)]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long rssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

std::string shell(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

// Starts the server with its standard output on a pipe; returns its pid and port.
std::pair<pid_t, int> startServer(const std::string& binary, const std::string& db)
{
    int out[2];
    if (pipe(out) != 0)
        return {-1, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        freopen("/dev/null", "w", stderr); // the request log
        close(out[0]);
        execl(binary.c_str(), binary.c_str(), "serve", "--db", db.c_str(), "--listen", "127.0.0.1:0",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    const auto colon = text.rfind(':');
    return {pid, colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1)};
}

std::string post(const std::string& path, const std::string& body, const std::string& token)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
        (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n") +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
}

} // namespace

int main(int argc, char** argv)
{
    const int streams = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int words = argc > 2 ? std::atoi(argv[2]) : 100;
    const double ramp = argc > 3 ? std::atof(argv[3]) : 0.0;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    char dirTemplate[] = "/tmp/tolvane-streams-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const std::string db = dir + "/bench.db";
    const std::string binary = TOLVANE_SERVER_BINARY;
    shell("echo bench-password | '" + binary + "' user add --db '" + db + "' bench@example.com >/dev/null");
    const auto [pid, port] = startServer(binary, db);
    if (pid <= 0 || port == 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const tcp::endpoint to(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));

    net::io_context io;
    std::string token;
    {
        tcp::socket s(io);
        s.connect(to);
        net::write(s,
                   net::buffer(post("/auth/login",
                                    R"({"email":"bench@example.com","password":"bench-password"})", {})));
        std::string reply;
        char buf[4096];
        boost::system::error_code ec;
        for (std::size_t n; (n = s.read_some(net::buffer(buf), ec)) > 0 || !ec;)
            reply.append(buf, n);
        const auto at = reply.find("\"token\":\"");
        token = at == std::string::npos ? std::string() : reply.substr(at + 9, 64);
    }
    if (token.size() != 64) {
        std::fprintf(stderr, "could not sign in\n");
        kill(pid, SIGTERM);
        return 1;
    }

    std::string text = "/slow";
    for (int i = 0; i < words; ++i)
        text += " w" + std::to_string(i);
    const std::string request = post("/v1/ask", "{\"text\":\"" + text + "\"}", token);
    const long idleKb = rssKb(pid);

    std::vector<double> firstByteMs(static_cast<std::size_t>(streams), -1);
    std::vector<double> totalMs(static_cast<std::size_t>(streams), -1);
    std::atomic<int> open{0}, done{0}, failed{0};
    long peakKb = 0;
    const auto start = Clock::now();
    for (int i = 0; i < streams; ++i) {
        net::co_spawn(
            io,
            [&, i]() -> net::awaitable<void> {
                auto executor = co_await net::this_coro::executor;
                if (ramp > 0) {
                    net::steady_timer wait(
                        executor,
                        std::chrono::microseconds(static_cast<long>(ramp * 1e6 * i / std::max(1, streams))));
                    co_await wait.async_wait(kTuple);
                }
                tcp::socket s(executor);
                const auto began = Clock::now();
                auto [connectError] = co_await s.async_connect(to, kTuple);
                if (connectError) {
                    ++failed;
                    co_return;
                }
                co_await net::async_write(s, net::buffer(request), kTuple);
                std::string tail;
                char buf[8192];
                bool first = true;
                bool complete = false;
                for (;;) {
                    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kTuple);
                    if (n > 0 && first) {
                        firstByteMs[static_cast<std::size_t>(i)] =
                            std::chrono::duration<double, std::milli>(Clock::now() - began).count();
                        first = false;
                        ++open;
                    }
                    tail.append(buf, n);
                    if (tail.size() > 64)
                        tail.erase(0, tail.size() - 64);
                    if (tail.find("0\r\n\r\n") != std::string::npos)
                        complete = true;
                    if (ec || complete)
                        break;
                }
                totalMs[static_cast<std::size_t>(i)] =
                    std::chrono::duration<double, std::milli>(Clock::now() - began).count();
                ++(complete ? done : failed);
            },
            net::detached);
    }
    std::thread sampler([&] {
        while (done + failed < streams && Clock::now() - start < std::chrono::seconds(120)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            peakKb = std::max(peakKb, rssKb(pid));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { io.run_for(std::chrono::seconds(150)); });
    for (auto& t : threads)
        t.join();
    sampler.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> ttfb, total;
    for (std::size_t i = 0; i < firstByteMs.size(); ++i) {
        if (firstByteMs[i] >= 0)
            ttfb.push_back(firstByteMs[i]);
        if (totalMs[i] >= 0)
            total.push_back(totalMs[i]);
    }
    std::printf("%d streams of %d words (a word every 100 ms), started %s\n", streams, words,
                ramp > 0 ? ("evenly over " + std::to_string(ramp) + " s").c_str() : "all at once");
    std::printf("  completed        %d (failed %d) in %.1f s\n", done.load(), failed.load(), seconds);
    std::printf("  first byte       p50 %.1f ms   p99 %.1f ms   max %.1f ms\n", percentile(ttfb, 0.5),
                percentile(ttfb, 0.99), percentile(ttfb, 1.0));
    std::printf("  whole answer     p50 %.2f s    p99 %.2f s\n", percentile(total, 0.5) / 1000,
                percentile(total, 0.99) / 1000);
    std::printf("  server memory    idle %ld KB, peak %ld KB: %.1f KB per stream\n", idleKb, peakKb,
                streams > 0 ? static_cast<double>(peakKb - idleKb) / streams : 0.0);

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    shell("rm -rf '" + dir + "'");
    return done == streams ? 0 : 1;
}
