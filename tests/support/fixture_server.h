// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// A scripted HTTP(S) server for tests, listening on 127.0.0.1 on a free port, running on
// its own thread (so clients may block on the test's thread, and the test's event loop
// stays free).
//
//   FixtureServer server;                                   // or FixtureServer(tls)
//   server.setResponse(FixtureServer::Response::eventStream({"event: delta\n", ...}));
//   ... client talks to server.url("/v1/ask") ...
//   server.requests()  -> what arrived (method, path, headers, body), in order
//
// A Response is a list of writes, each sent after its delay: the bytes are exactly what
// goes on the wire, so tests can send malformed or split data. After the last write the
// connection is closed (unless keepOpen is set, for tests that cancel a stream).
// Builders cover the usual shapes: fixed Content-Length, chunked, close-delimited.
class FixtureServer {
public:
    struct Header {
        QByteArray name;
        QByteArray value;
    };

    struct Request {
        QByteArray method;
        QByteArray path; // the request target as sent, query included
        QList<Header> headers;
        QByteArray body;
        QByteArray header(QByteArrayView name) const; // case-insensitive; empty if absent
    };

    struct Write {
        QByteArray bytes;
        std::chrono::milliseconds delay{0}; // wait before writing
    };

    struct Response {
        QList<Write> writes;
        bool keepOpen = false; // leave the connection open after the last write

        // Exactly these bytes, in one write.
        static Response raw(QByteArray bytes);
        // Status line, headers, Content-Length and body.
        static Response fixed(int status, QByteArray body, QByteArray contentType = "application/json",
                              QList<Header> headers = {});
        // Chunked body: one chunk per part, `gap` before each part after the first.
        static Response chunked(int status, QList<QByteArray> parts, std::chrono::milliseconds gap = {},
                                QByteArray contentType = "text/event-stream");
        // No length, no chunking: the body ends when the server closes the connection.
        static Response closeDelimited(int status, QList<QByteArray> parts,
                                       std::chrono::milliseconds gap = {},
                                       QByteArray contentType = "text/event-stream");
        // A 200 event stream, chunked (the usual answer of an ask).
        static Response eventStream(QList<QByteArray> parts, std::chrono::milliseconds gap = {});
    };

    // Paths of a server certificate for 127.0.0.1/localhost and of the CA that signed it.
    struct Tls {
        QString certificatePath;
        QString keyPath;
        QString caPath;
        // Makes a fresh CA and server certificate in `directory` with the openssl tool.
        static std::optional<Tls> generate(const QString& directory);
    };

    FixtureServer();
    explicit FixtureServer(const Tls& tls);
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    quint16 port() const;
    // http(s)://127.0.0.1:<port><path>
    QUrl url(const QString& path = QString()) const;
    QString origin() const; // the url without path, as a string

    // Every request gets this response (default: 404 with an empty body)...
    void setResponse(Response response);
    // ...unless a handler is set, which chooses per request (runs on the server thread).
    void setHandler(std::function<Response(const Request&)> handler);

    // Requests received so far, in arrival order.
    QList<Request> requests() const;
    // Waits until at least `count` requests have arrived; false on time-out.
    bool waitForRequests(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Connections the client closed before the server finished its response.
    int clientAborts() const;
    bool waitForClientAborts(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Connections accepted so far (a TLS handshake that fails still counts).
    int connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
