// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>

#include <memory>

// An HTTP proxy for tests that only tunnels (CONNECT), listening on 127.0.0.1 on a free
// port, on threads of its own. Whatever host a CONNECT names, the tunnel goes to that
// port on 127.0.0.1, so no traffic leaves the machine. targets() lists what was asked
// for ("localhost:4433"), in order.
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    quint16 port() const;
    QByteArray url() const; // "http://127.0.0.1:PORT"
    QList<QByteArray> targets() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
