// SPDX-License-Identifier: MIT
// The ask read on the calling thread (AgentClient::askBlocking over
// HttpTransport::streamBlocking): every body framing, the failures, redirects, TLS,
// time-outs and when the consumer is told that nothing more is waiting.
#include "ask_test_data.h"
#include "service/agent_client.h"
#include "service/http_transport.h"
#include "tests/support/fixture_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <string>

using namespace std::chrono_literals;
using Response = FixtureServer::Response;

namespace {

// Records what the handler sees as one string: "<text>" for a delta, "{route R S}" etc.
// for other events, and "|" where the stream had nothing more waiting.
class Recorder final : public AskHandler {
public:
    void onDelta(std::string_view text) override
    {
        log += QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    }
    void onEvent(AskEvent&& e) override
    {
        switch (e.kind) {
        case AskEvent::Kind::Route:
            log += "{route " + e.route.toUtf8() + ' ' + e.source.toUtf8() + '}';
            break;
        case AskEvent::Kind::Delta: log += "{delta " + e.text.toUtf8() + '}'; break;
        case AskEvent::Kind::Link: log += "{link " + e.url.toEncoded() + '}'; break;
        case AskEvent::Kind::Done: log += "{done " + QByteArray::number(e.ms) + '}'; break;
        case AskEvent::Kind::Failure: log += "{error " + e.text.toUtf8() + '}'; break;
        case AskEvent::Kind::Reset: log += "{reset}"; break;
        }
    }
    void onWaiting() override { log += '|'; }

    // The log without the waiting marks.
    QByteArray events() const
    {
        QByteArray out = log;
        out.replace("|", "");
        return out;
    }
    QByteArray log;
};

using namespace AskTestData;

struct Run {
    QByteArray events;
    QByteArray log;
    std::optional<AgentError> error;
};

Run ask(const QString& serverURL, std::chrono::milliseconds timeout = AgentClient::kAskTimeout)
{
    Recorder recorder;
    Run run;
    run.error = AgentClient::askBlocking(simpleRequest(), configFor(serverURL), recorder, timeout);
    run.events = recorder.events();
    run.log = recorder.log;
    return run;
}

const QByteArray kHead200 = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";

} // namespace

Q_DECLARE_METATYPE(Response)

class TestAskBlocking : public QObject {
    Q_OBJECT
private slots:
    void bodyFramings_data();
    void bodyFramings();
    void brokenResponses_data();
    void brokenResponses();
    void failureStatusesAndTheBodyCap_data();
    void failureStatusesAndTheBodyCap();
    void requestOnTheWire();
    void redirects();
    void urlsThatSendNothing_data();
    void urlsThatSendNothing();
    void connectionRefused();
    void inactivityTimeout();
    void burstIsOneWaitLoneEventIsNotHeldBack();
    void httpsTrustedAndUntrusted();
};

void TestAskBlocking::bodyFramings_data()
{
    QTest::addColumn<Response>("response");
    QTest::addColumn<QByteArray>("events");
    const QByteArray route = "event: route\ndata: {\"route\":\"R\",\"source\":\"S\"}\n\n";
    const QByteArray done = "event: done\ndata: {\"ms\":1834,\"route\":\"R\"}\n\n";
    const QByteArray stream = route + delta("Hel") + delta("lo") + done;
    const QByteArray expected = "{route R S}Hello{done 1834}";

    QTest::newRow("chunked, one chunk per event")
        << Response::eventStream({route, delta("Hel"), delta("lo"), done}, 5ms) << expected;
    QTest::newRow("chunked, chunks cut inside lines and inside CR LF")
        << Response::chunked(
               200, {"event: del", "ta\r", "\ndata: {\"t\"", ":\"a\"}\r\n\r\ndata: {\"t\":\"b\"}\r", "\n"},
               5ms)
        << QByteArray("ab");
    QTest::newRow("chunk sizes with extensions, upper-case hex and trailers")
        << Response::raw(kHead200 + "Transfer-Encoding: chunked\r\n\r\n" +
                         QByteArray::number(delta("a").size(), 16).toUpper() + ";name=value\r\n" +
                         delta("a") +
                         "\r\n"
                         "0\r\nX-Trailer: 1\r\n\r\n")
        << QByteArray("a");
    {
        // The framing itself cut between reads: the size line, its CR LF, the CR LF after
        // the data and the last chunk.
        Response split;
        const QByteArray size = QByteArray::number(delta("a").size(), 16);
        split.writes = {{kHead200 + "Transfer-Encoding: chunked\r\n\r\n" + size.left(1), 0ms},
                        {size.mid(1) + "\r", 5ms},
                        {"\n" + delta("a") + "\r", 5ms},
                        {"\n0\r", 5ms},
                        {"\n\r\n", 5ms}};
        QTest::newRow("chunked framing cut between reads") << split << QByteArray("a");
    }
    QTest::newRow("Content-Length") << Response::raw(kHead200 + "Content-Length: " +
                                                     QByteArray::number(stream.size()) + "\r\n\r\n" + stream)
                                    << expected;
    QTest::newRow("Content-Length, bytes after the body are not read")
        << Response::raw(kHead200 + "Content-Length: " + QByteArray::number(delta("a").size()) + "\r\n\r\n" +
                         delta("a") + delta("not-body"))
        << QByteArray("a");
    QTest::newRow("close-delimited, last line without line end")
        << Response::closeDelimited(
               200, {"event: delta\r\n", "data: {\"t\":\"a\"}\r", "\n", "data: {\"t\":\"b\"}"}, 20ms)
        << QByteArray("ab");
    QTest::newRow("head with LF line ends")
        << Response::raw("HTTP/1.1 200 OK\nContent-Type: text/event-stream\nConnection: close\n\n" +
                         delta("lf"))
        << QByteArray("lf");
    QTest::newRow("interim 100 Continue before the answer")
        << Response::raw("HTTP/1.1 100 Continue\r\n\r\n" + kHead200 + "Connection: close\r\n\r\n" +
                         delta("after"))
        << QByteArray("after");
    QTest::newRow("header names in any case")
        << Response::raw("HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n5\r\nevent\r\n13\r\n: "
                         "delta\ndata: {\"t\":\r\n"
                         "6\r\n\"x\"}\n\n\r\n0\r\n\r\n")
        << QByteArray("x");
    QTest::newRow("escaped and non-ASCII text, other events")
        << Response::eventStream({delta("Gr\\u00fc\\u00dfe \xe2\x9c\x93"), "event: reset\ndata: {}\n\n",
                                  "event: error\ndata: {\"message\":\"m\"}\n\n",
                                  "event: link\ndata: {\"url\":\"https://t.example/1\"}\n\n"})
        << QByteArray("Gr\xc3\xbc\xc3\x9f"
                      "e \xe2\x9c\x93{reset}{error m}{link https://t.example/1}");
    QByteArray large;
    QByteArray largeText;
    for (int i = 0; i < 20000; ++i) {
        large += delta("w" + QByteArray::number(i) + ' ');
        largeText += "w" + QByteArray::number(i) + ' ';
    }
    QTest::newRow("large body in one write (several reads)")
        << Response::raw(kHead200 + "Content-Length: " + QByteArray::number(large.size()) + "\r\n\r\n" +
                         large)
        << largeText;
}

void TestAskBlocking::bodyFramings()
{
    QFETCH(Response, response);
    QFETCH(QByteArray, events);
    FixtureServer server;
    server.setResponse(response);
    const Run run = ask(server.origin());
    QVERIFY2(!run.error, qPrintable(run.error ? run.error->description : QString()));
    QCOMPARE(run.events, events);
}

void TestAskBlocking::brokenResponses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("events"); // delivered before the error
    QTest::addColumn<QString>("descriptionPart");
    QTest::newRow("body shorter than its Content-Length")
        << kHead200 + "Content-Length: 200\r\n\r\n" + delta("a") + "event: del" << QByteArray("a")
        << QStringLiteral("closed the connection before the whole response");
    QTest::newRow("chunked body cut inside a chunk")
        << kHead200 + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + delta("a") << QByteArray("a")
        << QStringLiteral("closed the connection before the whole response");
    QTest::newRow("chunked body without its last chunk") << kHead200 + "Transfer-Encoding: chunked\r\n\r\n" +
            QByteArray::number(delta("a").size(), 16) + "\r\n" + delta("a") +
            "\r\n" << QByteArray("a") << QStringLiteral("closed the connection before the whole response");
    QTest::newRow("malformed chunk size") << kHead200 + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" +
            delta("a") << QByteArray() << QStringLiteral("malformed chunked body");
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << QByteArray()
                              << QStringLiteral("not HTTP");
    QTest::newRow("closed before any answer")
        << QByteArray() << QByteArray() << QStringLiteral("without a response");
    QTest::newRow("compressed body nobody asked for")
        << kHead200 + "Content-Encoding: gzip\r\nConnection: close\r\n\r\n\x1f\x8b" << QByteArray()
        << QStringLiteral("unrequested encoding (gzip)");
}

void TestAskBlocking::brokenResponses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, events);
    QFETCH(QString, descriptionPart);
    FixtureServer server;
    server.setResponse(Response::raw(bytes));
    const Run run = ask(server.origin());
    QCOMPARE(run.events, events);
    QVERIFY(run.error);
    QCOMPARE(run.error->domain, QStringLiteral("Transport"));
    QVERIFY2(run.error->description.contains(descriptionPart), qPrintable(run.error->description));
}

void TestAskBlocking::failureStatusesAndTheBodyCap_data()
{
    QTest::addColumn<Response>("response");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    const QString signedOut = QStringLiteral("This computer is signed out. Open Tolvane and sign in again.");
    QTest::newRow("401 ignores the body's error")
        << Response::fixed(401, "{\"error\":\"bad token\"}") << 401 << signedOut;
    QTest::newRow("402") << Response::fixed(402, "{}") << 402
                         << QStringLiteral("You've reached today's limit. It resets at midnight.");
    QTest::newRow("403 error string")
        << Response::fixed(403, "{\"error\":\"Device revoked\"}") << 403 << QStringLiteral("Device revoked");
    QTest::newRow("201 is a failure, its stream is not read")
        << Response::fixed(201, delta("x"), "text/event-stream") << 201
        << QStringLiteral("Server returned HTTP 201");
    QTest::newRow("204 without body") << Response::raw("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
                                      << 204 << QStringLiteral("Server returned HTTP 204");
    QTest::newRow("302 without Location is the answer")
        << Response::fixed(302, "") << 302 << QStringLiteral("Server returned HTTP 302");
    // A valid JSON object of 10 000 bytes whose error string would be the message if it
    // were read whole; cut after 4097 bytes it no longer parses.
    const QByteArray big = "{\"error\":\"from body\",\"p\":\"" + QByteArray(10000 - 30, 'p') + "\"}";
    QTest::newRow("10 000-byte body, Content-Length")
        << Response::fixed(500, big) << 500 << QStringLiteral("Server returned HTTP 500");
    QTest::newRow("10 000-byte body, chunked")
        << Response::chunked(500, {big.left(3000), big.mid(3000)}, 0ms, "application/json") << 500
        << QStringLiteral("Server returned HTTP 500");
    const QByteArray fits = "{\"error\":\"fits\",\"p\":\"" + QByteArray(4096 - 24, 'p') + "\"}";
    QTest::newRow("body just under the cap is used whole")
        << Response::fixed(500, fits) << 500 << QStringLiteral("fits");
}

void TestAskBlocking::failureStatusesAndTheBodyCap()
{
    QFETCH(Response, response);
    QFETCH(int, status);
    QFETCH(QString, message);
    FixtureServer server;
    server.setResponse(response);
    const Run run = ask(server.origin());
    QCOMPARE(run.events, QByteArray());
    QVERIFY(run.error);
    QCOMPARE(run.error->domain, QStringLiteral("Agent"));
    QCOMPARE(run.error->code, status);
    QCOMPARE(run.error->description, message);
}

void TestAskBlocking::requestOnTheWire()
{
    FixtureServer server;
    server.setResponse(Response::eventStream({delta("ok")}));
    AskRequest request;
    request.text = QStringLiteral("w\xc3\xa4hle \"x\"");
    request.selection = QStringLiteral("sel");
    Recorder recorder;
    QVERIFY(!AgentClient::askBlocking(request, configFor(server.origin() + "/base/"), recorder));
    QCOMPARE(recorder.events(), QByteArray("ok"));
    const auto requests = server.requests();
    QCOMPARE(requests.size(), 1);
    const FixtureServer::Request& r = requests[0];
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path, QByteArray("/base/v1/ask"));
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-123"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(r.header("Accept"), QByteArray("text/event-stream"));
    QCOMPARE(r.header("Host"), "127.0.0.1:" + QByteArray::number(server.port()));
    QCOMPARE(r.header("Content-Length"), QByteArray::number(r.body.size()));
    QCOMPARE(r.body, request.toJson());
}

void TestAskBlocking::redirects()
{
    FixtureServer elsewhere;
    elsewhere.setResponse(Response::eventStream({delta("stolen")}));
    FixtureServer server;
    server.setHandler([&](const FixtureServer::Request& request) {
        const QByteArray to = server.url("/moved/v1/ask").toEncoded();
        if (request.path == "/moved/v1/ask") {
            return Response::eventStream({delta("arrived")});
        }
        if (request.path == "/temporary/v1/ask") {
            return Response::fixed(307, "", "", {{"Location", to}});
        }
        if (request.path == "/see-other/v1/ask") {
            return Response::fixed(303, "", "", {{"Location", to}});
        }
        if (request.path == "/relative/v1/ask") {
            return Response::fixed(308, "", "", {{"Location", "/temporary/v1/ask"}});
        }
        if (request.path == "/loop/v1/ask") {
            return Response::fixed(307, "", "", {{"Location", "/loop/v1/ask"}});
        }
        if (request.path == "/other-origin/v1/ask") {
            return Response::fixed(307, "", "", {{"Location", elsewhere.url("/v1/ask").toEncoded()}});
        }
        return Response::fixed(302, "", "", {{"Location", "http://198.51.100.4/steal"}});
    });
    const auto lastMoved = [&] {
        FixtureServer::Request last;
        for (const FixtureServer::Request& r : server.requests())
            if (r.path == "/moved/v1/ask")
                last = r;
        return last;
    };

    // 307 and 308 repeat the POST with its body; a relative Location is resolved.
    for (const char* path : {"/temporary", "/relative"}) {
        const Run run = ask(server.origin() + path);
        QVERIFY2(!run.error, qPrintable(run.error ? run.error->description : QString()));
        QCOMPARE(run.events, QByteArray("arrived"));
        const FixtureServer::Request last = lastMoved();
        QCOMPARE(last.method, QByteArray("POST"));
        QCOMPARE(last.body, simpleRequest().toJson());
        QCOMPARE(last.header("Authorization"), QByteArray("Bearer tok-123"));
    }
    // 303 turns it into a GET without body.
    const Run seeOther = ask(server.origin() + "/see-other");
    QVERIFY(!seeOther.error);
    QCOMPARE(lastMoved().method, QByteArray("GET"));
    QVERIFY(lastMoved().body.isEmpty());

    // The token goes to no other server: a redirect to another origin is refused before
    // anything is sent there.
    const Run otherOrigin = ask(server.origin() + "/other-origin");
    QVERIFY(otherOrigin.error);
    QCOMPARE(otherOrigin.error->domain, QStringLiteral("Transport"));
    QVERIFY2(otherOrigin.error->description.contains("redirect"), qPrintable(otherOrigin.error->description));
    QVERIFY(elsewhere.requests().isEmpty());
    QVERIFY(otherOrigin.events.isEmpty());

    // A redirect to plain http elsewhere is refused too.
    const Run refused = ask(server.origin() + "/away");
    QVERIFY(refused.error);
    QCOMPARE(refused.error->domain, QStringLiteral("Transport"));
    QVERIFY2(refused.error->description.contains("https"), qPrintable(refused.error->description));

    const Run loop = ask(server.origin() + "/loop");
    QVERIFY(loop.error);
    QVERIFY2(loop.error->description.contains("redirect", Qt::CaseInsensitive),
             qPrintable(loop.error->description));
}

void TestAskBlocking::urlsThatSendNothing_data()
{
    QTest::addColumn<QString>("serverURL");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("descriptionPart");
    QTest::newRow("empty") << QString() << QStringLiteral("URL") << QStringLiteral("bad URL");
    QTest::newRow("no scheme") << QStringLiteral("example.com") << QStringLiteral("Transport")
                               << QStringLiteral("unsupported URL");
    QTest::newRow("plain http to another host")
        << QStringLiteral("http://192.0.2.1:9") << QStringLiteral("Transport") << QStringLiteral("https");
}

void TestAskBlocking::urlsThatSendNothing()
{
    QFETCH(QString, serverURL);
    QFETCH(QString, domain);
    QFETCH(QString, descriptionPart);
    QElapsedTimer clock;
    clock.start();
    const Run run = ask(serverURL);
    QVERIFY(clock.elapsed() < 2000); // nothing is attempted
    QVERIFY(run.error);
    QCOMPARE(run.error->domain, domain);
    QVERIFY2(run.error->description.contains(descriptionPart), qPrintable(run.error->description));
}

void TestAskBlocking::connectionRefused()
{
    quint16 port;
    {
        FixtureServer server;
        port = server.port();
    }
    const Run run = ask(QStringLiteral("http://127.0.0.1:%1").arg(port));
    QVERIFY(run.error);
    QCOMPARE(run.error->domain, QStringLiteral("Transport"));
    QVERIFY2(run.error->description.contains("refused", Qt::CaseInsensitive),
             qPrintable(run.error->description));
}

void TestAskBlocking::inactivityTimeout()
{
    FixtureServer server;
    Response r = Response::eventStream({delta("first"), delta("second")}, 1500ms);
    r.keepOpen = true;
    server.setResponse(r);
    QElapsedTimer clock;
    clock.start();
    const Run run = ask(server.origin(), 400ms);
    QVERIFY(clock.elapsed() < 1400);
    QCOMPARE(run.events, QByteArray("first"));
    QVERIFY(run.error);
    QCOMPARE(run.error->domain, QStringLiteral("Transport"));
    QCOMPARE(run.error->description, QStringLiteral("The request timed out."));
}

void TestAskBlocking::burstIsOneWaitLoneEventIsNotHeldBack()
{
    // Three events in one write, then one after a pause: the consumer is told once that
    // nothing more is waiting after the burst (never between its events), and again
    // before the pause.
    FixtureServer server;
    Response r;
    r.writes = {{kHead200 + "Connection: close\r\n\r\n" + delta("a") + delta("b") + delta("c"), 0ms},
                {delta("d"), 300ms}};
    server.setResponse(r);
    const Run run = ask(server.origin());
    QVERIFY(!run.error);
    QCOMPARE(run.events, QByteArray("abcd"));
    QVERIFY2(run.log.contains("abc|"), run.log.constData());
    QVERIFY2(run.log.indexOf('|') > run.log.indexOf('c'), run.log.constData());
}

void TestAskBlocking::httpsTrustedAndUntrusted()
{
    QTemporaryDir dir;
    const auto tls = FixtureServer::Tls::generate(dir.path());
    QVERIFY(tls);
    FixtureServer server(*tls);
    server.setResponse(Response::eventStream({delta("secure")}));

    qunsetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_DIR");
    const Run untrusted = ask(server.origin());
    QVERIFY(untrusted.error);
    QCOMPARE(untrusted.error->domain, QStringLiteral("Transport"));
    QVERIFY2(untrusted.error->description.contains("SSL", Qt::CaseInsensitive),
             qPrintable(untrusted.error->description));
    QCOMPARE(server.requests().size(), 0);

    // The certificate names 127.0.0.1 and localhost: both are accepted once its CA is
    // trusted, from a bundle or a directory.
    const QString cas = dir.filePath("cas");
    QDir().mkpath(cas);
    QFile::copy(tls->caPath, cas + "/ca.pem");
    const QString localhost = QStringLiteral("https://localhost:%1").arg(server.port());
    for (const auto& [variable, value, url] : {std::tuple{"SSL_CERT_FILE", tls->caPath, server.origin()},
                                               std::tuple{"SSL_CERT_DIR", cas, localhost}}) {
        qputenv(variable, value.toUtf8());
        const Run run = ask(url);
        QVERIFY2(!run.error,
                 qPrintable(QString::fromLatin1(variable) + ": " +
                            (run.error ? run.error->description : QString())));
        QCOMPARE(run.events, QByteArray("secure"));
        qunsetenv(variable);
    }
}

QTEST_GUILESS_MAIN(TestAskBlocking)
#include "tst_ask_blocking.moc"
