// SPDX-License-Identifier: MIT
// The shared transport's delivery rules: queued results, cancellation, blocking calls
// from a thread without an event loop, body caps and redirects.
#include "service/http_transport.h"
#include "tests/support/fixture_server.h"

#include <QSemaphore>
#include <QTest>

#include <memory>
#include <thread>

using namespace std::chrono_literals;
using Response = FixtureServer::Response;

namespace {

HttpRequest get(const QUrl& url)
{
    HttpRequest r;
    r.url = url;
    return r;
}

} // namespace

class TestHttpTransport : public QObject {
    Q_OBJECT
private slots:
    void checkURL_data();
    void checkURL();
    void sendDeliversOnTheCallersThreadEvenWhenTheHandleIsDropped();
    void cancelledOrOrphanedSendNeverCallsBack();
    void blockingFromAThreadWithoutEventLoop();
    void bodyCap();
    void redirects();
};

void TestHttpTransport::checkURL_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("kind"); // -1: accepted
    const int ok = -1;
    QTest::newRow("https anywhere") << "https://tolvane.example/v1" << ok;
    QTest::newRow("http 127.0.0.1") << "http://127.0.0.1:8787" << ok;
    QTest::newRow("http 127.9.9.9") << "http://127.9.9.9" << ok;
    QTest::newRow("http ::1") << "http://[::1]:80/" << ok;
    QTest::newRow("http localhost") << "http://LocalHost:1" << ok;
    QTest::newRow("http LAN address") << "http://192.168.1.2" << int(HttpError::Kind::Insecure);
    QTest::newRow("http name") << "http://localhost.example.com" << int(HttpError::Kind::Insecure);
    QTest::newRow("http 128.0.0.1") << "http://128.0.0.1" << int(HttpError::Kind::Insecure);
    QTest::newRow("empty") << "" << int(HttpError::Kind::BadURL);
    QTest::newRow("ftp") << "ftp://127.0.0.1/" << int(HttpError::Kind::Network);
}

void TestHttpTransport::checkURL()
{
    QFETCH(QString, url);
    QFETCH(int, kind);
    const auto error = HttpTransport::checkURL(QUrl(url));
    QCOMPARE(error ? int(error->kind) : -1, kind);
    if (error) {
        QVERIFY(!error->description.isEmpty());
    }
}

void TestHttpTransport::sendDeliversOnTheCallersThreadEvenWhenTheHandleIsDropped()
{
    FixtureServer server;
    server.setResponse(Response::fixed(201, "{\"ok\":true}", "application/json", {{"X-Test", "yes"}}));
    std::optional<HttpResult> result;
    QThread* deliveredOn = nullptr;
    QObject context;
    HttpRequest request = get(server.url("/thing"));
    request.method = "PUT";
    request.body = "payload";
    HttpTransport::send(request, &context, [&](const HttpResult& r) {
        result = r;
        deliveredOn = QThread::currentThread();
    }); // handle dropped at once
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    QCOMPARE(deliveredOn, QThread::currentThread());
    QVERIFY(!result->error);
    QCOMPARE(result->head.status, 201);
    QCOMPARE(result->head.header("x-test"), QByteArray("yes"));
    QCOMPARE(result->body, QByteArray("{\"ok\":true}"));
    QCOMPARE(server.requests().value(0).method, QByteArray("PUT"));
    QCOMPARE(server.requests().value(0).body, QByteArray("payload"));
}

void TestHttpTransport::cancelledOrOrphanedSendNeverCallsBack()
{
    FixtureServer server;
    Response slow = Response::fixed(200, "late");
    slow.writes.first().delay = 300ms;
    server.setResponse(slow);
    int calls = 0;
    {
        QObject context;
        auto transfer =
            HttpTransport::send(get(server.url("/a")), &context, [&](const HttpResult&) { ++calls; });
        QVERIFY(server.waitForRequests(1));
        transfer->cancel();
        QVERIFY(transfer->isCancelled());
    }
    {
        auto context = std::make_unique<QObject>();
        HttpTransport::send(get(server.url("/b")), context.get(), [&](const HttpResult&) { ++calls; });
        QVERIFY(server.waitForRequests(2));
        context.reset();
    }
    QTest::qWait(800);
    QCOMPARE(calls, 0);
}

void TestHttpTransport::blockingFromAThreadWithoutEventLoop()
{
    // The calling (main) thread waits on a semaphore and turns no event loop.
    FixtureServer server;
    server.setResponse(Response::chunked(200, {"one ", "two"}, 30ms, "text/plain"));
    HttpResult result;
    QSemaphore done;
    std::thread worker([&] {
        result = HttpTransport::sendBlocking(get(server.url("/x")));
        done.release();
    });
    done.acquire();
    worker.join();
    QVERIFY(!result.error);
    QCOMPARE(result.body, QByteArray("one two"));

    std::thread failing([&] {
        HttpRequest r = get(QUrl("http://203.0.113.7/"));
        result = HttpTransport::sendBlocking(r);
        done.release();
    });
    done.acquire();
    failing.join();
    QVERIFY(result.error);
    QCOMPARE(result.error->kind, HttpError::Kind::Insecure);
}

void TestHttpTransport::bodyCap()
{
    FixtureServer server;
    server.setResponse(Response::chunked(
        500, {QByteArray(3000, 'a'), QByteArray(3000, 'b'), QByteArray(3000, 'c')}, 0ms, "text/plain"));
    HttpRequest r = get(server.url("/big"));
    r.maxBodyBytes = 4096;
    const HttpResult result = HttpTransport::sendBlocking(r);
    QVERIFY(!result.error);
    QVERIFY(result.truncated);
    QCOMPARE(result.body.size(), 4097);
    QCOMPARE(result.body, QByteArray(3000, 'a') + QByteArray(1097, 'b'));
}

void TestHttpTransport::redirects()
{
    FixtureServer target;
    target.setResponse(Response::fixed(200, "arrived", "text/plain"));
    FixtureServer server;
    server.setHandler([&](const FixtureServer::Request& request) {
        if (request.path == "/local") {
            return Response::fixed(302, "", "", {{"Location", target.url("/here").toEncoded()}});
        }
        return Response::fixed(302, "", "", {{"Location", "http://198.51.100.4/steal"}});
    });
    const HttpResult followed = HttpTransport::sendBlocking(get(server.url("/local")));
    QVERIFY(!followed.error);
    QCOMPARE(followed.body, QByteArray("arrived"));
    QCOMPARE(target.requests().value(0).path, QByteArray("/here"));

    const HttpResult refused = HttpTransport::sendBlocking(get(server.url("/remote")));
    QVERIFY(refused.error);
    QCOMPARE(refused.error->kind, HttpError::Kind::Insecure);

    // With credentials, a redirect to another origin (here: another port) is not followed,
    // so the token never reaches that server; on the asynchronous path too.
    HttpRequest withToken = get(server.url("/local"));
    withToken.headers.append(HttpHeader{"Authorization", "Bearer secret"});
    const int before = target.requests().size();
    const HttpResult kept = HttpTransport::sendBlocking(withToken);
    QVERIFY(kept.error);
    QCOMPARE(kept.error->kind, HttpError::Kind::Insecure);
    QVERIFY2(kept.error->description.contains("redirect"), qPrintable(kept.error->description));
    QCOMPARE(target.requests().size(), before);
}

QTEST_GUILESS_MAIN(TestHttpTransport)
#include "tst_http_transport.moc"
