// SPDX-License-Identifier: MIT
// Both transports through a real tunnelling proxy: https goes through the proxy the
// environment names unless no_proxy exempts the host, and plain http to this machine
// never does.
#include "service/http_transport.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/fixture_server.h"

#include <QTemporaryDir>
#include <QTest>

using Response = FixtureServer::Response;

namespace {

// The body of a blocking stream, or its error.
class BodySink final : public HttpSink {
public:
    void onHead(const HttpResponseHead& head) override { status = head.status; }
    bool onData(const QByteArray& bytes) override
    {
        body += bytes;
        return true;
    }
    void onEnd(const std::optional<HttpError>& e) override { error = e; }
    int status = 0;
    QByteArray body;
    std::optional<HttpError> error;
};

struct Outcome {
    QByteArray body;
    QString error;
};

Outcome fetch(bool blocking, const QUrl& url)
{
    HttpRequest request;
    request.url = url;
    if (blocking) {
        BodySink sink;
        HttpTransport::streamBlocking(request, sink);
        return {sink.body, sink.error ? sink.error->description : QString()};
    }
    const HttpResult result = HttpTransport::sendBlocking(request);
    return {result.body, result.error ? result.error->description : QString()};
}

const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                       "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

} // namespace

class TestProxy : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void requestsAndTheProxy_data();
    void requestsAndTheProxy();

private:
    QTemporaryDir m_dir;
    std::optional<FixtureServer::Tls> m_tls;
};

void TestProxy::initTestCase()
{
    m_tls = FixtureServer::Tls::generate(m_dir.path());
    QVERIFY(m_tls);
    qputenv("SSL_CERT_FILE", m_tls->caPath.toUtf8());
}

void TestProxy::cleanup()
{
    for (const char* name : kProxyVariables)
        qunsetenv(name);
}

void TestProxy::requestsAndTheProxy_data()
{
    QTest::addColumn<bool>("blocking"); // streamBlocking (libcurl) or the network thread (Qt)
    QTest::addColumn<bool>("https");
    QTest::addColumn<QString>("variable"); // set to the proxy's URL
    QTest::addColumn<QString>("noProxy");
    QTest::addColumn<bool>("viaProxy");
    for (const bool blocking : {true, false}) {
        const QByteArray tag = blocking ? "blocking: " : "network thread: ";
        QTest::newRow(tag + "https through https_proxy") << blocking << true << "https_proxy"
                                                         << "" << true;
        QTest::newRow(tag + "https through HTTPS_PROXY") << blocking << true << "HTTPS_PROXY"
                                                         << "" << true;
        QTest::newRow(tag + "no_proxy exempts the host") << blocking << true << "https_proxy"
                                                         << "example.com,localhost" << false;
        QTest::newRow(tag + "plain http to this machine never through a proxy")
            << blocking << false << "http_proxy"
            << "" << false;
        QTest::newRow(tag + "nor through all_proxy") << blocking << false << "all_proxy"
                                                     << "" << false;
    }
}

void TestProxy::requestsAndTheProxy()
{
    QFETCH(bool, blocking);
    QFETCH(bool, https);
    QFETCH(QString, variable);
    QFETCH(QString, noProxy);
    QFETCH(bool, viaProxy);
    ConnectProxy proxy;
    std::unique_ptr<FixtureServer> server =
        https ? std::make_unique<FixtureServer>(*m_tls) : std::make_unique<FixtureServer>();
    server->setResponse(Response::fixed(200, "answer", "text/plain"));
    qputenv(variable.toLatin1().constData(), proxy.url());
    if (!noProxy.isEmpty())
        qputenv("no_proxy", noProxy.toUtf8());
    // "localhost" for https, the name the certificate is made for.
    const QUrl url(QStringLiteral("%1://%2:%3/v1/me")
                       .arg(https ? "https" : "http", https ? "localhost" : "127.0.0.1")
                       .arg(server->port()));

    const Outcome outcome = fetch(blocking, url);
    QVERIFY2(outcome.error.isEmpty(), qPrintable(outcome.error));
    QCOMPARE(outcome.body, QByteArray("answer"));
    QCOMPARE(server->requests().size(), 1);
    const QList<QByteArray> expected =
        viaProxy ? QList<QByteArray>{"localhost:" + QByteArray::number(server->port())} : QList<QByteArray>{};
    QCOMPARE(proxy.targets(), expected);
}

QTEST_GUILESS_MAIN(TestProxy)
#include "tst_proxy.moc"
