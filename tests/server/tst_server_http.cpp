// SPDX-License-Identifier: MIT
// Rules of the HTTP layer that decide on a single value: which hosts are loopback, how a
// path reaches the log, how form and query values are decoded, what JSON text is refused.
#include "server/http_client.h"
#include "server/http_message.h"
#include "server/json.h"
#include "server/net_address.h"

#include <QTest>

using namespace tolvane::server;

class ServerHttpTest : public QObject {
    Q_OBJECT

private slots:
    void loopbackHosts_data();
    void loopbackHosts();
    void logEscape_data();
    void logEscape();
    void percentDecode_data();
    void percentDecode();
    void upstreamUrls_data();
    void upstreamUrls();
    void allowedHosts_data();
    void allowedHosts();
    void duplicateJsonKeys_data();
    void duplicateJsonKeys();
};

void ServerHttpTest::loopbackHosts_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("elsewhere in 127/8") << "127.200.3.4" << true;
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("[::1]") << "[::1]" << true;
    QTest::newRow("IPv4-mapped loopback") << "::ffff:127.0.0.1" << true;
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("LOCALHOST") << "LOCALHOST" << true;
    QTest::newRow("a name that starts like one") << "127.example" << false;
    QTest::newRow("a name ending in a loopback address") << "127.0.0.1.example.com" << false;
    QTest::newRow("a subdomain named localhost") << "localhost.example.com" << false;
    QTest::newRow("short form") << "127.1" << false;
    QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
    QTest::newRow("::2") << "::2" << false;
    QTest::newRow("IPv4-mapped other") << "::ffff:10.0.0.1" << false;
    QTest::newRow("wildcard") << "0.0.0.0" << false;
    QTest::newRow("empty") << "" << false;
}

void ServerHttpTest::loopbackHosts()
{
    QFETCH(QString, host);
    QFETCH(bool, loopback);
    QCOMPARE(isLoopbackHost(host.toStdString()), loopback);
}

void ServerHttpTest::logEscape_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("plain") << QByteArray("/v1/me") << QByteArray("/v1/me");
    QTest::newRow("line feed") << QByteArray("/a\nGET /b") << QByteArray("/a\\x0aGET\\x20/b");
    QTest::newRow("terminal escape") << QByteArray("/\x1b]0;title\x07") << QByteArray("/\\x1b]0;title\\x07");
    QTest::newRow("NUL and DEL") << QByteArray("/a\0b\x7f", 5) << QByteArray("/a\\x00b\\x7f");
    QTest::newRow("non-ASCII bytes") << QByteArray("/caf\xc3\xa9") << QByteArray("/caf\\xc3\\xa9");
    QTest::newRow("backslash, so escapes stay unambiguous")
        << QByteArray("/a\\x41") << QByteArray("/a\\x5cx41");
}

void ServerHttpTest::logEscape()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, logged);
    QCOMPARE(QByteArray::fromStdString(http::logEscape(path.toStdString())), logged);
}

void ServerHttpTest::percentDecode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("form");
    QTest::addColumn<QString>("decoded");
    QTest::newRow("form value") << "ada%40example.com+x" << true << "ada@example.com x";
    QTest::newRow("path keeps plus") << "/a+b%2Fc" << false << "/a+b/c";
    QTest::newRow("broken escapes stay") << "100%+%4" << true << "100% %4";
    QTest::newRow("lower-case hex") << "%c3%a9" << true << "é";
}

void ServerHttpTest::percentDecode()
{
    QFETCH(QString, text);
    QFETCH(bool, form);
    QFETCH(QString, decoded);
    QCOMPARE(QString::fromStdString(http::percentDecode(text.toStdString(), form)), decoded);
}

void ServerHttpTest::upstreamUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::newRow("http with port") << "http://127.0.0.1:8080/v1" << true << "127.0.0.1"
                                    << "8080";
    QTest::newRow("https default port") << "https://api.example.com/v1" << true << "api.example.com"
                                        << "443";
    QTest::newRow("IPv6") << "http://[::1]:9/v1" << true << "::1"
                          << "9";
    QTest::newRow("user information") << "http://user@example.com/v1" << false << ""
                                      << "";
    QTest::newRow("other scheme") << "ftp://example.com/" << false << ""
                                  << "";
    QTest::newRow("port out of range") << "http://example.com:70000/" << false << ""
                                       << "";
    QTest::newRow("no host") << "http:///v1" << false << ""
                             << "";
}

void ServerHttpTest::upstreamUrls()
{
    QFETCH(QString, url);
    QFETCH(bool, valid);
    QFETCH(QString, host);
    QFETCH(QString, port);
    const auto parsed = http::parseUrl(url.toStdString());
    QCOMPARE(parsed.has_value(), valid);
    if (parsed) {
        QCOMPARE(QString::fromStdString(parsed->host), host);
        QCOMPARE(QString::fromStdString(parsed->port), port);
    }
}

void ServerHttpTest::allowedHosts_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("allowed");
    // Allowed by name: tolvane.example (as typed with a capital and a port).
    QTest::newRow("the allowed name") << "tolvane.example" << true;
    QTest::newRow("with a port, in capitals, with the root dot") << "TOLVANE.Example.:8443" << true;
    QTest::newRow("localhost with a port") << "localhost:8787" << true;
    QTest::newRow("a name under .localhost") << "app.localhost" << true;
    QTest::newRow("an IPv4 address") << "192.0.2.7:8787" << true;
    QTest::newRow("an IPv6 address") << "[2001:db8::1]:8787" << true;
    QTest::newRow("no Host at all (HTTP/1.0)") << "" << true;
    QTest::newRow("another name") << "attacker.example:8787" << false;
    QTest::newRow("a name under the allowed one") << "evil.tolvane.example" << false;
    QTest::newRow("the allowed name inside another") << "tolvane.example.attacker.example" << false;
    QTest::newRow("localhost as a subdomain") << "localhost.attacker.example" << false;
    QTest::newRow("an address-like name") << "127.0.0.1.attacker.example" << false;
}

void ServerHttpTest::allowedHosts()
{
    QFETCH(QString, host);
    QFETCH(bool, allowed);
    const AllowedHosts hosts({"Tolvane.example", "127.0.0.1"});
    QCOMPARE(hosts.allows(host.toStdString()), allowed);
}

void ServerHttpTest::duplicateJsonKeys_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("duplicate");
    QTest::newRow("distinct keys") << QByteArray(R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})") << false;
    QTest::newRow("a key repeated") << QByteArray(R"({"text":"hi","text":"other"})") << true;
    QTest::newRow("repeated in a nested object") << QByteArray(R"({"x":[{"k":1,"k":2}]})") << true;
    QTest::newRow("the same key written with an escape") << QByteArray(R"({"text":1,"t\u0065xt":2})") << true;
    QTest::newRow("a value that looks like a key") << QByteArray(R"({"a":"b","b":"a"})") << false;
    QTest::newRow("quotes and braces inside strings") << QByteArray(R"({"a":"\"}{,\"a\":","b":1})") << false;
}

void ServerHttpTest::duplicateJsonKeys()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, duplicate);
    QCOMPARE(json::hasDuplicateKey(text.toStdString()), duplicate);
    QCOMPARE(json::parseObject(text.toStdString()).has_value(), !duplicate);
}

QTEST_GUILESS_MAIN(ServerHttpTest)
#include "tst_server_http.moc"
