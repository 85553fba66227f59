// SPDX-License-Identifier: MIT
// The ask exchange against a real HTTP(S) server on 127.0.0.1.
#include "ask_test_data.h"
#include "service/agent_client.h"
#include "service/http_transport.h"
#include "tests/support/fixture_server.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

Q_DECLARE_METATYPE(AskRequest)

using namespace std::chrono_literals;
using Response = FixtureServer::Response;

namespace {

// Consumes a stream through its signals on the test's thread.
struct Collector {
    QList<AskEvent> events;
    QList<qint64> arrivals; // ms since the collector was made
    bool ended = false;
    std::optional<AgentError> error;
    QElapsedTimer clock;

    explicit Collector(AskStream* stream)
    {
        clock.start();
        QObject::connect(stream, &AskStream::event, stream, [this](const AskEvent& e) {
            events.append(e);
            arrivals.append(clock.elapsed());
        });
        QObject::connect(stream, &AskStream::finished, stream, [this] { ended = true; });
        QObject::connect(stream, &AskStream::failed, stream, [this](const AgentError& e) {
            ended = true;
            error = e;
        });
    }
    bool wait(int ms = 15000)
    {
        QElapsedTimer waited;
        waited.start();
        while (!ended && waited.elapsed() < ms) {
            QTest::qWait(5);
        }
        return ended;
    }
};

using namespace AskTestData;

} // namespace

class TestAgentClient : public QObject {
    Q_OBJECT
private slots:
    void requestShape();
    void requestBodyKeys_data();
    void requestBodyKeys();
    void pathJoining_data();
    void pathJoining();
    void streamsEventsAsTheyArrive();
    void closeDelimitedBody();
    void failureStatuses_data();
    void failureStatuses();
    void failureBodyIsReadToAtMost4097Bytes();
    void failureTable_data();
    void failureTable();
    void urlsThatSendNothing_data();
    void urlsThatSendNothing();
    void connectionRefused();
    void inactivityTimeout();
    void cancelStopsTransferAndSignals();
    void destroyingTheStreamCancels();
    void cancelInsideAnEventSlot();
    void destroyInsideAnEventSlot();
    void pullFromThreadWithoutEventLoop();
    void eventsWaitUnboundedUntilRead();
    void httpsTrustedAndUntrusted();
};

void TestAgentClient::requestShape()
{
    FixtureServer server;
    server.setResponse(Response::eventStream({delta("x")}));
    auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
    Collector c(stream.get());
    QVERIFY(c.wait());
    QVERIFY(!c.error);
    const auto requests = server.requests();
    QCOMPARE(requests.size(), 1);
    const FixtureServer::Request& r = requests.first();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path, QByteArray("/v1/ask"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-123"));
    QCOMPARE(r.header("Accept"), QByteArray("text/event-stream"));
    QCOMPARE(QJsonDocument::fromJson(r.body).object(), QJsonObject({{"text", "hello"}, {"device", "mac"}}));
    QVERIFY(!r.body.contains('\n')); // compact
}

void TestAgentClient::requestBodyKeys_data()
{
    QTest::addColumn<AskRequest>("request");
    QTest::addColumn<QJsonObject>("expected");
    AskRequest bare;
    bare.text = QStringLiteral("  keep spaces ");
    QTest::newRow("only text and device")
        << bare << QJsonObject{{"text", "  keep spaces "}, {"device", "mac"}};
    AskRequest full;
    full.text = QStringLiteral("t");
    full.selection = QStringLiteral("s");
    full.before = QStringLiteral("b");
    full.after = QStringLiteral("a");
    full.app = QStringLiteral("Editor");
    full.copied = QStringLiteral("c");
    full.draft = QStringLiteral("d");
    full.adjust = QStringLiteral("shorter");
    QTest::newRow("every field") << full
                                 << QJsonObject{{"text", "t"},  {"selection", "s"},    {"before", "b"},
                                                {"after", "a"}, {"app", "Editor"},     {"copied", "c"},
                                                {"draft", "d"}, {"adjust", "shorter"}, {"device", "mac"}};
    AskRequest empty;
    empty.selection = QString();
    QTest::newRow("present but empty is written")
        << empty << QJsonObject{{"text", ""}, {"selection", ""}, {"device", "mac"}};
}

void TestAgentClient::requestBodyKeys()
{
    QFETCH(AskRequest, request);
    QFETCH(QJsonObject, expected);
    const QByteArray json = request.toJson();
    QCOMPARE(QJsonDocument::fromJson(json).object(), expected);
    QVERIFY(!json.contains("null"));
}

void TestAgentClient::pathJoining_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("origin") << QString() << QByteArray("/v1/ask");
    QTest::newRow("origin with slash") << QStringLiteral("/") << QByteArray("/v1/ask");
    QTest::newRow("base path") << QStringLiteral("/base") << QByteArray("/base/v1/ask");
    QTest::newRow("base path with slash") << QStringLiteral("/base/") << QByteArray("/base/v1/ask");
    QTest::newRow("origin with two slashes") << QStringLiteral("//") << QByteArray("/v1/ask");
    QTest::newRow("base path with three slashes") << QStringLiteral("/base///") << QByteArray("/base/v1/ask");
    QTest::newRow("deeper base path") << QStringLiteral("/a/b") << QByteArray("/a/b/v1/ask");
    QTest::newRow("escaped slash stays escaped") << QStringLiteral("/a%2Fb") << QByteArray("/a%2Fb/v1/ask");
    QTest::newRow("escaped space") << QStringLiteral("/a%20b/") << QByteArray("/a%20b/v1/ask");
}

void TestAgentClient::pathJoining()
{
    QFETCH(QString, suffix);
    QFETCH(QByteArray, path);
    FixtureServer server;
    server.setResponse(Response::eventStream({delta("x")}));
    auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin() + suffix));
    Collector c(stream.get());
    QVERIFY(c.wait());
    QCOMPARE(server.requests().value(0).path, path);
}

void TestAgentClient::streamsEventsAsTheyArrive()
{
    FixtureServer server;
    server.setResponse(
        Response::eventStream({"event: route\ndata: {\"route\":\"R\",\"source\":\"S\"}\n\n", delta("Hel"),
                               delta("lo"), "event: done\ndata: {\"ms\":1834,\"route\":\"R\"}\n\n"},
                              250ms));
    auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
    Collector c(stream.get());
    QVERIFY(c.wait());
    QVERIFY(!c.error);
    const QList<AskEvent> expected{AskEvent::makeRoute("R", "S"), AskEvent::makeDelta("Hel"),
                                   AskEvent::makeDelta("lo"), AskEvent::makeDone(1834, "R")};
    QCOMPARE(c.events, expected);
    // Each event is delivered while the server is still waiting to send the next one.
    for (int i = 1; i < c.arrivals.size(); ++i) {
        QVERIFY2(c.arrivals[i] - c.arrivals[i - 1] >= 150,
                 qPrintable(QStringLiteral("event %1 came %2 ms after the previous one")
                                .arg(i)
                                .arg(c.arrivals[i] - c.arrivals[i - 1])));
    }
}

void TestAgentClient::closeDelimitedBody()
{
    FixtureServer server;
    server.setResponse(Response::closeDelimited(
        200, {"event: delta\r\n", "data: {\"t\":\"a\"}\r", "\n", "data: {\"t\":\"b\"}"}, 20ms));
    auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
    Collector c(stream.get());
    QVERIFY(c.wait());
    QVERIFY(!c.error);
    const QList<AskEvent> expected{AskEvent::makeDelta("a"), AskEvent::makeDelta("b")};
    QCOMPARE(c.events, expected);
}

void TestAgentClient::failureStatuses_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("message");
    const QString signedOut = QStringLiteral("This computer is signed out. Open Tolvane and sign in again.");
    QTest::newRow("401") << 401 << QByteArray() << QByteArray("application/json") << signedOut;
    QTest::newRow("401 with error body ignores it")
        << 401 << QByteArray("{\"error\":\"bad token\"}") << QByteArray("application/json") << signedOut;
    QTest::newRow("402") << 402 << QByteArray("{\"error\":\"x\"}") << QByteArray("application/json")
                         << QStringLiteral("You've reached today's limit. It resets at midnight.");
    QTest::newRow("500 html") << 500 << QByteArray("<html><body>oops</body></html>")
                              << QByteArray("text/html") << QStringLiteral("Server returned HTTP 500");
    QTest::newRow("403 error string") << 403 << QByteArray("{\"error\":\"Device revoked\"}")
                                      << QByteArray("application/json") << QStringLiteral("Device revoked");
    QTest::newRow("201 is a failure")
        << 201 << QByteArray("event: delta\ndata: {\"t\":\"x\"}\n") << QByteArray("text/event-stream")
        << QStringLiteral("Server returned HTTP 201");
    QTest::newRow("204 without body")
        << 204 << QByteArray() << QByteArray() << QStringLiteral("Server returned HTTP 204");
    QTest::newRow("302 is not followed into a stream")
        << 302 << QByteArray() << QByteArray() << QStringLiteral("Server returned HTTP 302");
}

void TestAgentClient::failureStatuses()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, message);
    FixtureServer server;
    server.setResponse(status == 204 ? Response::raw("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
                                     : Response::fixed(status, body, contentType));
    auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
    Collector c(stream.get());
    QVERIFY(c.wait());
    QVERIFY(c.events.isEmpty());
    QVERIFY(c.error);
    QCOMPARE(c.error->description, message);
    QCOMPARE(c.error->domain, QStringLiteral("Agent"));
    QCOMPARE(c.error->code, status);
    QVERIFY(!c.error->isCancellation());
}

void TestAgentClient::failureBodyIsReadToAtMost4097Bytes()
{
    // The error string sits in a valid JSON object of 10 000 bytes: read whole, it would
    // be the message; cut after 4097 bytes it no longer parses.
    const QByteArray padding(10000 - 30, 'p');
    const QByteArray big = "{\"error\":\"from body\",\"p\":\"" + padding + "\"}";
    QCOMPARE(AgentClient::failure(500, big).description, QStringLiteral("from body"));

    for (bool chunked : {false, true}) {
        FixtureServer server;
        server.setResponse(
            chunked ? Response::chunked(500, {big.left(3000), big.mid(3000)}, 0ms, "application/json")
                    : Response::fixed(500, big));
        auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
        Collector c(stream.get());
        QVERIFY(c.wait());
        QVERIFY(c.error);
        QCOMPARE(c.error->description, QStringLiteral("Server returned HTTP 500"));
    }
    // Just under the limit, the whole body is used.
    const QByteArray fits = "{\"error\":\"fits\",\"p\":\"" + QByteArray(4096 - 24, 'p') + "\"}";
    QVERIFY(fits.size() <= 4097);
    FixtureServer server;
    server.setResponse(Response::fixed(500, fits));
    auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
    Collector c(stream.get());
    QVERIFY(c.wait());
    QCOMPARE(c.error->description, QStringLiteral("fits"));
}

void TestAgentClient::failureTable_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("error not a string")
        << 500 << QByteArray("{\"error\":5}") << QStringLiteral("Server returned HTTP 500");
    QTest::newRow("array body") << 400 << QByteArray("[\"error\"]")
                                << QStringLiteral("Server returned HTTP 400");
    QTest::newRow("error string") << 418 << QByteArray("{\"error\":\"teapot\"}") << QStringLiteral("teapot");
    QTest::newRow("empty error string is used") << 409 << QByteArray("{\"error\":\"\"}") << QString();
    QTest::newRow("invalid json") << 503 << QByteArray("{\"error\":")
                                  << QStringLiteral("Server returned HTTP 503");
}

void TestAgentClient::failureTable()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const AgentError error = AgentClient::failure(status, body);
    QCOMPARE(error.description, message);
    QCOMPARE(error.domain, QStringLiteral("Agent"));
    QCOMPARE(error.code, status);
}

void TestAgentClient::urlsThatSendNothing_data()
{
    QTest::addColumn<QString>("serverURL");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("descriptionPart");
    QTest::newRow("empty") << QString() << QStringLiteral("URL") << QStringLiteral("bad URL");
    QTest::newRow("spaces") << QStringLiteral("http://a b") << QStringLiteral("URL")
                            << QStringLiteral("bad URL");
    QTest::newRow("no scheme") << QStringLiteral("example.com") << QStringLiteral("Transport")
                               << QStringLiteral("unsupported URL");
    QTest::newRow("file scheme") << QStringLiteral("file:///etc") << QStringLiteral("Transport")
                                 << QStringLiteral("unsupported URL");
    QTest::newRow("plain http to another host")
        << QStringLiteral("http://192.0.2.1:9") << QStringLiteral("Transport") << QStringLiteral("https");
    QTest::newRow("plain http to a name")
        << QStringLiteral("http://tolvane.example") << QStringLiteral("Transport") << QStringLiteral("https");
}

void TestAgentClient::urlsThatSendNothing()
{
    QFETCH(QString, serverURL);
    QFETCH(QString, domain);
    QFETCH(QString, descriptionPart);
    QElapsedTimer clock;
    clock.start();
    auto stream = AgentClient::ask(simpleRequest(), configFor(serverURL));
    Collector c(stream.get());
    QVERIFY(c.wait());
    QVERIFY(clock.elapsed() < 2000); // ends at once, nothing is attempted
    QVERIFY(c.error);
    QCOMPARE(c.error->domain, domain);
    QVERIFY2(c.error->description.contains(descriptionPart), qPrintable(c.error->description));
}

void TestAgentClient::connectionRefused()
{
    quint16 port;
    {
        FixtureServer server;
        port = server.port();
    }
    auto stream =
        AgentClient::ask(simpleRequest(), configFor(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    Collector c(stream.get());
    QVERIFY(c.wait());
    QVERIFY(c.error);
    QCOMPARE(c.error->domain, QStringLiteral("Transport"));
    QVERIFY(!c.error->description.isEmpty());
}

void TestAgentClient::inactivityTimeout()
{
    FixtureServer server;
    Response r = Response::eventStream({delta("first")});
    r.writes.removeLast(); // never end the body
    r.keepOpen = true;
    server.setResponse(r);
    auto stream =
        AgentClient::ask(simpleRequest(), configFor(server.origin()), AskStream::Delivery::Signals, 400ms);
    Collector c(stream.get());
    QVERIFY(c.wait());
    QCOMPARE(c.events.size(), 1);
    QVERIFY(c.error);
    QCOMPARE(c.error->domain, QStringLiteral("Transport"));
    QCOMPARE(c.error->description, QStringLiteral("The request timed out."));
}

void TestAgentClient::cancelStopsTransferAndSignals()
{
    FixtureServer server;
    Response r = Response::eventStream({delta("a"), delta("b"), delta("c")}, 300ms);
    server.setResponse(r);
    auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
    Collector c(stream.get());
    QTRY_COMPARE_WITH_TIMEOUT(c.events.size(), 1, 10000);
    stream->cancel();
    QVERIFY(server.waitForClientAborts(1));
    QTest::qWait(800); // the server would have sent b and c by now
    QCOMPARE(c.events.size(), 1);
    QVERIFY(!c.ended);
    QVERIFY(stream->error() && stream->error()->isCancellation());
}

void TestAgentClient::destroyingTheStreamCancels()
{
    FixtureServer server;
    Response r = Response::eventStream({delta("a"), delta("b")}, 5000ms);
    server.setResponse(r);
    auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
    Collector c(stream.get());
    QTRY_COMPARE_WITH_TIMEOUT(c.events.size(), 1, 10000);
    stream.reset();
    QVERIFY(server.waitForClientAborts(1));
}

void TestAgentClient::cancelInsideAnEventSlot()
{
    // Events already parsed in one read must not reach the consumer once it cancelled.
    FixtureServer server;
    server.setResponse(Response::eventStream({delta("a") + delta("b") + delta("c")}));
    auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
    int seen = 0;
    bool ended = false;
    AskStream* raw = stream.get();
    connect(raw, &AskStream::event, raw, [&] {
        ++seen;
        raw->cancel();
    });
    connect(raw, &AskStream::finished, raw, [&] { ended = true; });
    connect(raw, &AskStream::failed, raw, [&] { ended = true; });
    QTRY_COMPARE_WITH_TIMEOUT(seen, 1, 10000);
    QTest::qWait(300);
    QCOMPARE(seen, 1);
    QVERIFY(!ended);
}

void TestAgentClient::destroyInsideAnEventSlot()
{
    // A consumer may drop its stream from within the event handler (a new ask replaces
    // the old one): the rest of the batch is not delivered and nothing touches the dead
    // stream.
    FixtureServer server;
    server.setResponse(Response::eventStream({delta("a") + delta("b") + delta("c")}));
    auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
    int seen = 0;
    connect(stream.get(), &AskStream::event, this, [&] {
        ++seen;
        stream.reset();
    });
    QTRY_COMPARE_WITH_TIMEOUT(seen, 1, 10000);
    QTest::qWait(300);
    QCOMPARE(seen, 1);
}

void TestAgentClient::pullFromThreadWithoutEventLoop()
{
    FixtureServer server;
    server.setResponse(
        Response::eventStream({delta("a"), "event: error\ndata: {\"message\":\"m\"}\n", delta("b")}, 50ms));
    QList<AskEvent> events;
    std::optional<AgentError> error;
    std::thread reader([&] {
        auto stream =
            AgentClient::ask(simpleRequest(), configFor(server.origin()), AskStream::Delivery::Pull);
        while (auto e = stream->next()) {
            events.append(*e);
        }
        error = stream->error();
    });
    reader.join();
    const QList<AskEvent> expected{AskEvent::makeDelta("a"), AskEvent::makeFailure("m"),
                                   AskEvent::makeDelta("b")};
    QCOMPARE(events, expected);
    QVERIFY(!error);

    // An HTTP failure ends the pulled stream with the error.
    server.setResponse(Response::fixed(401, "{}"));
    std::thread failing([&] {
        auto stream =
            AgentClient::ask(simpleRequest(), configFor(server.origin()), AskStream::Delivery::Pull);
        QVERIFY(!stream->next());
        error = stream->error();
    });
    failing.join();
    QVERIFY(error);
    QCOMPARE(error->code, 401);
}

void TestAgentClient::eventsWaitUnboundedUntilRead()
{
    constexpr int kCount = 20000;
    QByteArray body;
    for (int i = 0; i < kCount; ++i) {
        body += "event: delta\ndata: {\"t\":\"" + QByteArray::number(i) + "\"}\n";
    }
    FixtureServer server;
    server.setResponse(Response::eventStream({body}));
    auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()), AskStream::Delivery::Pull);
    QVERIFY(server.waitForRequests(1)); // the request started before anyone reads
    QTest::qWait(300);
    std::vector<AskEvent> events;
    while (stream->takeAvailable(events)) {}
    QCOMPARE(events.size(), size_t(kCount));
    QCOMPARE(events.back().text, QString::number(kCount - 1));
    QVERIFY(!stream->error());
}

void TestAgentClient::httpsTrustedAndUntrusted()
{
    QTemporaryDir dir;
    const auto tls = FixtureServer::Tls::generate(dir.path());
    QVERIFY(tls);
    FixtureServer server(*tls);
    server.setResponse(Response::eventStream({delta("secure")}));
    QVERIFY(server.origin().startsWith("https://"));

    qunsetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_DIR");
    {
        auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
        Collector c(stream.get());
        QVERIFY(c.wait());
        QVERIFY(c.events.isEmpty());
        QVERIFY(c.error);
        QCOMPARE(c.error->domain, QStringLiteral("Transport"));
        QVERIFY2(c.error->description.contains("SSL", Qt::CaseInsensitive), qPrintable(c.error->description));
        QCOMPARE(server.requests().size(), 0);
    }
    for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
        qputenv(
            variable, QByteArray(variable) == "SSL_CERT_FILE" ? tls->caPath.toUtf8() : [&] {
                QDir().mkpath(dir.filePath("cas"));
                QFile::copy(tls->caPath, dir.filePath("cas/ca.pem"));
                return dir.filePath("cas").toUtf8();
            }());
        auto stream = AgentClient::ask(simpleRequest(), configFor(server.origin()));
        Collector c(stream.get());
        QVERIFY(c.wait());
        QVERIFY2(
            !c.error,
            qPrintable(QString::fromLatin1(variable) + ": " + (c.error ? c.error->description : QString())));
        QCOMPARE(c.events, QList<AskEvent>{AskEvent::makeDelta("secure")});
        qunsetenv(variable);
    }
}

QTEST_GUILESS_MAIN(TestAgentClient)
#include "tst_agent_client.moc"
