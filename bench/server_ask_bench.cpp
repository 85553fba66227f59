// SPDX-License-Identifier: MIT
// Asks per second through tolvane-server's echo responder at 1, 10 and 50 concurrent
// clients, and the time from sending an ask to its first event (p50, p99). Starts its own
// server on a free 127.0.0.1 port with a temporary database; every figure is printed.
//
//   bench_server_ask [seconds-per-level (default 3)] [max-asks-per-level (default 20000)]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const long maxAsks = argc > 2 ? std::atol(argv[2]) : 20000;
    const std::string server = TOLVANE_SERVER_BINARY;

    char dirTemplate[] = "/tmp/tolvane-bench-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const std::string db = dir + "/bench.db";
    run("echo bench-password | '" + server + "' user add --db '" + db + "' bench@example.com >/dev/null");

    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return 1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFd[1], STDOUT_FILENO);
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO); // the request log would dominate the run
        execl(server.c_str(), server.c_str(), "serve", "--db", db.c_str(), "--listen", "127.0.0.1:0",
              nullptr);
        _exit(127);
    }
    close(pipeFd[1]);
    std::string banner;
    char c;
    while (read(pipeFd[0], &c, 1) == 1 && c != '\n')
        banner.push_back(c);
    std::smatch m;
    if (!std::regex_search(banner, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)"))) {
        std::fprintf(stderr, "server did not start: %s\n", banner.c_str());
        return 1;
    }
    const int port = std::stoi(m[1]);

    httplib::Client login("127.0.0.1", port);
    auto res = login.Post(
        "/auth/login",
        R"({"email":"bench@example.com","password":"bench-password","client":"app","platform":"mac","name":"bench"})",
        "application/json");
    if (!res || res->status != 200) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    const std::string token =
        std::regex_replace(res->body, std::regex(R"re(.*"token":"([0-9a-f]+)".*)re"), "$1");
    const std::string body =
        R"({"text":"benchmark the echo responder with a few words","app":"bench","device":"mac"})";

    std::printf("tolvane-server echo asks, %.1f s per level (at most %ld asks), 127.0.0.1:%d\n", seconds,
                maxAsks, port);
    std::printf("%8s %10s %10s %12s %12s %12s\n", "clients", "asks", "asks/s", "p50 first", "p99 first",
                "p99 total");
    for (int clients : {1, 10, 50}) {
        std::atomic<long> issued{0};
        std::atomic<long> failures{0};
        std::mutex mutex;
        std::vector<double> firstMs, totalMs;
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::duration<double>(seconds);
        std::vector<std::thread> threads;
        for (int t = 0; t < clients; ++t) {
            threads.emplace_back([&] {
                httplib::Client client("127.0.0.1", port);
                client.set_tcp_nodelay(true);
                std::vector<double> first, total;
                while (Clock::now() < deadline && issued.fetch_add(1) < maxAsks) {
                    httplib::Request req;
                    req.method = "POST";
                    req.path = "/v1/ask";
                    req.body = body;
                    req.set_header("Content-Type", "application/json");
                    req.set_header("Authorization", "Bearer " + token);
                    const auto sent = Clock::now();
                    Clock::time_point firstEvent{};
                    req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
                        if (firstEvent == Clock::time_point{})
                            firstEvent = Clock::now();
                        return true;
                    };
                    httplib::Response r;
                    httplib::Error err{};
                    if (!client.send(req, r, err) || r.status != 200 || firstEvent == Clock::time_point{}) {
                        if (++failures <= 3)
                            std::fprintf(stderr, "ask failed: %s, status %d\n",
                                         httplib::to_string(err).c_str(), r.status);
                        continue;
                    }
                    const auto done = Clock::now();
                    first.push_back(std::chrono::duration<double, std::milli>(firstEvent - sent).count());
                    total.push_back(std::chrono::duration<double, std::milli>(done - sent).count());
                }
                std::lock_guard lock(mutex);
                firstMs.insert(firstMs.end(), first.begin(), first.end());
                totalMs.insert(totalMs.end(), total.begin(), total.end());
            });
        }
        for (auto& t : threads)
            t.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%8d %10zu %10.0f %10.2f ms %10.2f ms %10.2f ms", clients, firstMs.size(),
                    static_cast<double>(firstMs.size()) / elapsed, percentile(firstMs, 0.50),
                    percentile(firstMs, 0.99), percentile(totalMs, 0.99));
        if (failures > 0)
            std::printf("  (%ld failed)", failures.load());
        std::printf("\n");
        std::fflush(stdout);
    }

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    run("rm -rf '" + dir + "'");
    return 0;
}
