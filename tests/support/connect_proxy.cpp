// SPDX-License-Identifier: MIT
#include "tests/support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

struct ConnectProxy::State {
    int listener = -1;
    quint16 port = 0;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    QList<QByteArray> targets;
    std::thread acceptor;
    std::vector<std::thread> threads; // one per connection, added under the mutex
};

namespace {

// How often the threads look whether the proxy is stopping.
constexpr int kStopCheckMs = 20;

int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies bytes both ways until either side closes or the proxy stops.
void relay(int a, int b, const std::atomic<bool>& stopping)
{
    char buffer[16384];
    while (!stopping) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, kStopCheckMs) < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n)))
                return;
        }
    }
}

void serve(int client, const std::shared_ptr<ConnectProxy::State>& state)
{
    QByteArray head;
    char c;
    while (!head.endsWith("\r\n\r\n") && head.size() < 8192 && ::recv(client, &c, 1, 0) == 1)
        head += c;
    const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
    int upstream = -1;
    if (words.size() >= 2 && words[0] == "CONNECT") {
        const QByteArray target = words[1];
        {
            std::lock_guard lock(state->mutex);
            state->targets.append(target);
        }
        upstream = connectLoopback(static_cast<quint16>(target.mid(target.lastIndexOf(':') + 1).toUInt()));
    }
    const QByteArray answer = upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                            : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    if (sendAll(client, answer.constData(), static_cast<size_t>(answer.size())) && upstream >= 0)
        relay(client, upstream, state->stopping);
    if (upstream >= 0)
        ::close(upstream);
    ::close(client);
}

} // namespace

ConnectProxy::ConnectProxy() : m_state(std::make_shared<State>())
{
    m_state->listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(m_state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_state->listener, 16);
    ::getsockname(m_state->listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_state->port = ntohs(address.sin_port);
    auto state = m_state;
    m_state->acceptor = std::thread([state] {
        while (!state->stopping) {
            pollfd fd{state->listener, POLLIN, 0};
            if (::poll(&fd, 1, kStopCheckMs) <= 0)
                continue;
            const int client = ::accept(state->listener, nullptr, nullptr);
            if (client < 0)
                continue;
            std::lock_guard lock(state->mutex);
            state->threads.emplace_back([client, state] { serve(client, state); });
        }
    });
}

ConnectProxy::~ConnectProxy()
{
    m_state->stopping = true;
    // Once the acceptor has stopped, no connection thread is added.
    m_state->acceptor.join();
    for (std::thread& thread : m_state->threads)
        thread.join();
    ::close(m_state->listener);
}

quint16 ConnectProxy::port() const
{
    return m_state->port;
}

QByteArray ConnectProxy::url() const
{
    return "http://127.0.0.1:" + QByteArray::number(m_state->port);
}

QList<QByteArray> ConnectProxy::targets() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->targets;
}
