// SPDX-License-Identifier: MIT
// Which hosts count as this machine, and which requests go through a proxy.
#include "service/http_transport.h"
#include "service/loopback.h"
#include "service/proxy_settings.h"

#include <QTest>

class TestHttpRules : public QObject {
    Q_OBJECT
private slots:
    void loopbackHosts_data();
    void loopbackHosts();
    void noProxyLists_data();
    void noProxyLists();
    void proxyFromTheEnvironment_data();
    void proxyFromTheEnvironment();
};

void TestHttpRules::loopbackHosts_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("localhost, any case") << "LocalHost" << true;
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("top of 127/8") << "127.255.255.254" << true;
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("::1 written out") << "0:0:0:0:0:0:0:1" << true;
    QTest::newRow("a name that starts like an address") << "127.example" << false;
    QTest::newRow("a name under localhost") << "localhost.example" << false;
    QTest::newRow("localhost with a final dot") << "localhost." << false;
    QTest::newRow("short form") << "127.1" << false;
    QTest::newRow("one number") << "2130706433" << false;
    QTest::newRow("hex part") << "0x7f.0.0.1" << false;
    QTest::newRow("part over 255") << "127.0.0.256" << false;
    QTest::newRow("five parts") << "127.0.0.1.1" << false;
    QTest::newRow("outside 127/8") << "128.0.0.1" << false;
    QTest::newRow("LAN address") << "192.168.1.2" << false;
    QTest::newRow("IPv4 mapped into IPv6") << "::ffff:127.0.0.1" << false;
    QTest::newRow("other IPv6") << "::2" << false;
    QTest::newRow("empty") << "" << false;
}

void TestHttpRules::loopbackHosts()
{
    QFETCH(QString, host);
    QFETCH(bool, loopback);
    QCOMPARE(isLoopbackHost(host), loopback);
    // Plain http follows the same rule.
    QUrl url(QStringLiteral("http://example.invalid:8787/v1/ask"));
    url.setHost(host);
    if (!url.isValid() || url.host() != host.toLower())
        return; // QUrl itself rewrites or refuses this spelling
    QCOMPARE(!HttpTransport::checkURL(url).has_value(), loopback);
}

void TestHttpRules::noProxyLists_data()
{
    QTest::addColumn<QString>("noProxy");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("exempt");
    QTest::newRow("empty list") << ""
                                << "api.example.com" << false;
    QTest::newRow("star") << "*"
                          << "api.example.com" << true;
    QTest::newRow("the host itself") << "api.example.com"
                                     << "api.example.com" << true;
    QTest::newRow("a domain covers its hosts") << "example.com"
                                               << "api.example.com" << true;
    QTest::newRow("leading dot") << ".example.com"
                                 << "api.example.com" << true;
    QTest::newRow("leading dot, the domain itself") << ".example.com"
                                                    << "example.com" << true;
    QTest::newRow("not a suffix of a longer name") << "example.com"
                                                   << "badexample.com" << false;
    QTest::newRow("case and spaces") << " Foo.test ,  EXAMPLE.com"
                                     << "api.Example.COM" << true;
    QTest::newRow("address") << "10.1.2.3"
                             << "10.1.2.3" << true;
    QTest::newRow("address is not a suffix") << "2.3"
                                             << "10.1.2.3" << false;
    QTest::newRow("subnet") << "10.0.0.0/8"
                            << "10.1.2.3" << true;
    QTest::newRow("outside the subnet") << "10.0.0.0/8"
                                        << "11.1.2.3" << false;
    QTest::newRow("IPv6 in brackets") << "[::1]"
                                      << "::1" << true;
    QTest::newRow("other entries only") << "localhost,127.0.0.1"
                                        << "api.example.com" << false;
}

void TestHttpRules::noProxyLists()
{
    QFETCH(QString, noProxy);
    QFETCH(QString, host);
    QFETCH(bool, exempt);
    QCOMPARE(noProxyExempts(noProxy, host), exempt);
}

void TestHttpRules::proxyFromTheEnvironment_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("environment"); // NAME=value
    QTest::addColumn<QString>("proxy");           // empty: none
    QTest::newRow("https_proxy") << "https://api.example.com/v1"
                                 << QStringList{"https_proxy=http://proxy.test:3128"}
                                 << "http://proxy.test:3128";
    QTest::newRow("upper case") << "https://api.example.com/v1" << QStringList{"HTTPS_PROXY=proxy.test:8080"}
                                << "http://proxy.test:8080";
    QTest::newRow("lower case first")
        << "https://api.example.com/v1"
        << QStringList{"https_proxy=http://a.test:1", "HTTPS_PROXY=http://b.test:2"} << "http://a.test:1";
    QTest::newRow("all_proxy") << "https://api.example.com/v1"
                               << QStringList{"all_proxy=socks5://s.test:1080"} << "socks5://s.test:1080";
    QTest::newRow("no_proxy exempts")
        << "https://api.example.com/v1" << QStringList{"https_proxy=http://p.test:1", "no_proxy=example.com"}
        << "";
    QTest::newRow("NO_PROXY exempts")
        << "https://api.example.com/v1" << QStringList{"https_proxy=http://p.test:1", "NO_PROXY=*"} << "";
    QTest::newRow("plain http never")
        << "http://127.0.0.1:8787/v1"
        << QStringList{"http_proxy=http://p.test:1", "all_proxy=http://p.test:1"} << "";
    QTest::newRow("http_proxy is not for https")
        << "https://api.example.com/v1" << QStringList{"http_proxy=http://p.test:1"} << "";
}

void TestHttpRules::proxyFromTheEnvironment()
{
    QFETCH(QString, target);
    QFETCH(QStringList, environment);
    QFETCH(QString, proxy);
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);
    for (const QString& entry : environment) {
        const qsizetype equals = entry.indexOf(u'=');
        qputenv(entry.left(equals).toLatin1().constData(), entry.mid(equals + 1).toUtf8());
    }
    const std::optional<QUrl> found = proxyFor(QUrl(target));
    QCOMPARE(found ? found->toString() : QString(), proxy);
    for (const QString& entry : environment)
        qunsetenv(entry.left(entry.indexOf(u'=')).toLatin1().constData());
}

QTEST_GUILESS_MAIN(TestHttpRules)
#include "test_http_rules.moc"
