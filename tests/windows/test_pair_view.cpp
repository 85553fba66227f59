// SPDX-License-Identifier: MIT
#include "windows/pair_view.h"
#include "windows/qr_code.h"

#include "tests/support/fixture_server.h"
#include "tests/support/shell_test_env.h"

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include <atomic>

using namespace std::chrono_literals;
using Response = FixtureServer::Response;

using Content = PairView::Content;

namespace {

AgentConfig config()
{
    return AgentConfig{"http://127.0.0.1:9", "tok123", QStringLiteral("a@b.c")};
}

QByteArray pairingBody(const QString& code, qint64 expiresIn)
{
    return QStringLiteral("{\"code\":\"%1\",\"deep_link\":\"https://tolvane.example/pair?code=%1\","
                          "\"expires_in\":%2}")
        .arg(code)
        .arg(expiresIn)
        .toUtf8();
}

QString labelText(const PairView& view, const char* name)
{
    auto* l = view.findChild<QLabel*>(name);
    return l ? l->text() : QString();
}

} // namespace

class TestPairView : public QObject {
    Q_OBJECT
private slots:
    void expiryText_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("299") << qint64(299) << "Expires in 4:59";
        QTest::newRow("65") << qint64(65) << "Expires in 1:05";
        QTest::newRow("600") << qint64(600) << "Expires in 10:00";
        QTest::newRow("59") << qint64(59) << "Expires in 0:59";
        QTest::newRow("1") << qint64(1) << "Expires in 0:01";
        QTest::newRow("0") << qint64(0) << "Expired";
        QTest::newRow("negative") << qint64(-30) << "Expired";
        QTest::newRow("a day") << qint64(86400) << "Expires in 1440:00";
    }
    void expiryText()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(PairView::expiryText(seconds), text);
    }

    void secondsLeft_data()
    {
        QTest::addColumn<qint64>("origin");
        QTest::addColumn<qint64>("expires");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<qint64>("seconds");
        // A ten-minute code: 10:00 when it appears, 9:59 a second later.
        QTest::newRow("at arrival") << qint64(5000) << qint64(605000) << qint64(5000) << qint64(600);
        QTest::newRow("timer a little early")
            << qint64(5000) << qint64(605000) << qint64(5990) << qint64(600);
        QTest::newRow("one second") << qint64(5000) << qint64(605000) << qint64(6003) << qint64(599);
        QTest::newRow("after sleep") << qint64(5000) << qint64(605000) << qint64(305500) << qint64(300);
        QTest::newRow("zero") << qint64(5000) << qint64(5000) << qint64(5000) << qint64(0);
        QTest::newRow("long past") << qint64(5000) << qint64(6000) << qint64(100000) << qint64(-94);
    }
    void secondsLeft()
    {
        QFETCH(qint64, origin);
        QFETCH(qint64, expires);
        QFETCH(qint64, now);
        QFETCH(qint64, seconds);
        QCOMPARE(PairView::secondsLeft(origin, expires, now), seconds);
    }

    // Which content the state shows: the first case of the table that holds.
    void display_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("hasPairing");
        QTest::addColumn<QString>("deepLink");
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("content");
        const QString link = "https://tolvane.example/pair?code=ABCD2345";
        const QString none;
        QTest::newRow("no config") << false << true << link << true << "x" << int(Content::NotSignedIn);
        QTest::newRow("waiting") << true << false << none << false << none << int(Content::Progress);
        QTest::newRow("code") << true << true << link << false << none << int(Content::Pairing);
        QTest::newRow("code wins over legacy and error")
            << true << true << link << true << "boom" << int(Content::Pairing);
        QTest::newRow("legacy") << true << false << none << true << none << int(Content::Legacy);
        QTest::newRow("legacy wins over error")
            << true << false << none << true << "boom" << int(Content::Legacy);
        QTest::newRow("failed") << true << false << none << false << "boom" << int(Content::Failed);
        // A deep link too long for any QR code falls through to the next case.
        QTest::newRow("unencodable code, legacy")
            << true << true << QString(4000, 'x') << true << none << int(Content::Legacy);
        QTest::newRow("unencodable code, error")
            << true << true << QString(4000, 'x') << false << "boom" << int(Content::Failed);
        QTest::newRow("unencodable code, waiting")
            << true << true << QString(4000, 'x') << false << none << int(Content::Progress);
    }
    void display()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, hasPairing);
        QFETCH(QString, deepLink);
        QFETCH(bool, legacy);
        QFETCH(QString, message);
        QFETCH(int, content);
        PairView::State state;
        if (hasPairing)
            state.pairing = AuthClient::Pairing{"ABCD2345", deepLink, 600};
        state.legacy = legacy;
        if (!message.isNull())
            state.message = message;
        const auto cfg = signedIn ? std::optional(config()) : std::nullopt;
        const PairView::Display d = PairView::display(cfg, state);
        QCOMPARE(int(d.content), content);
        if (d.content == Content::Pairing) {
            QCOMPARE(d.qrText, deepLink);
            QCOMPARE(d.code, QStringLiteral("ABCD2345"));
        }
        if (d.content == Content::Legacy)
            QCOMPARE(d.qrText, config().legacyPairingURL()->toString(QUrl::FullyEncoded));
        if (d.content == Content::Failed)
            QCOMPARE(d.message, message);
        QCOMPARE(d.qr.isNull(), d.content != Content::Pairing && d.content != Content::Legacy);
    }

    // A legacy URL that cannot become a QR code leaves the progress or the error.
    void unencodableLegacy()
    {
        AgentConfig cfg = config();
        cfg.token = QString(4000, 't');
        PairView::State state;
        state.legacy = true;
        QCOMPARE(PairView::display(cfg, state).content, Content::Progress);
        state.message = "boom";
        QCOMPARE(PairView::display(cfg, state).content, Content::Failed);
    }

    void withoutConfigShowsOnlyTheHint()
    {
        PairView view(std::nullopt);
        view.show();
        QCOMPARE(view.content(), Content::NotSignedIn);
        auto* hint = view.findChild<QLabel*>("notSignedIn");
        QVERIFY(hint);
        QCOMPARE(hint->text(), QStringLiteral("Sign in on this computer first."));
        QVERIFY(!view.findChild<QWidget*>("qr"));
        QCOMPARE(view.width(), PairView::kWidth);
    }

    void codeWithCountdown()
    {
        FixtureServer server;
        server.setResponse(Response::fixed(200, pairingBody("ABCD2345", 600)));
        const AgentConfig cfg{server.origin(), "tok-7", std::nullopt};
        qint64 clock = 1000000;
        PairView view(cfg);
        view.setClock([&] { return clock; });
        view.show();
        QTRY_COMPARE(view.content(), Content::Pairing);
        QVERIFY(server.waitForRequests(1));
        const auto req = server.requests().first();
        QCOMPARE(req.method, QByteArray("POST"));
        QCOMPARE(req.path, QByteArray("/v1/pairing"));
        QCOMPARE(req.header("Authorization"), QByteArray("Bearer tok-7"));
        QVERIFY(req.body.isEmpty());

        QCOMPARE(labelText(view, "code"), QStringLiteral("ABCD2345"));
        QCOMPARE(view.expiryLine(), QStringLiteral("Expires in 10:00"));
        auto* qr = view.findChild<QrCodeWidget*>("qr");
        QVERIFY(qr);
        QCOMPARE(qr->size(), QSize(220, 220));
        // The one-second timer redraws the line.
        clock += 1000;
        QTRY_COMPARE_WITH_TIMEOUT(view.expiryLine(), QStringLiteral("Expires in 9:59"), 2500);
        clock += 599 * 1000;
        QTRY_COMPARE_WITH_TIMEOUT(view.expiryLine(), QStringLiteral("Expired"), 2500);
        QVERIFY(view.findChild<QPushButton*>("newCode"));
    }

    void expiryEdges_data()
    {
        QTest::addColumn<QByteArray>("expiresIn");
        QTest::addColumn<QString>("line");
        QTest::newRow("zero") << QByteArray("0") << "Expired";
        QTest::newRow("huge") << QByteArray("9223372036854775807")
                              << PairView::expiryText(PairView::kMaxExpiresInSeconds);
    }
    void expiryEdges()
    {
        QFETCH(QByteArray, expiresIn);
        QFETCH(QString, line);
        FixtureServer server;
        server.setResponse(Response::fixed(
            200,
            "{\"code\":\"ABCD2345\",\"deep_link\":\"https://t.example/p\",\"expires_in\":" + expiresIn +
                "}"));
        PairView view(AgentConfig{server.origin(), "tok", std::nullopt});
        view.show();
        QTRY_VERIFY(view.content() != Content::Progress);
        if (expiresIn.size() > 10 && view.content() == Content::Failed)
            QSKIP("the account API refuses this number before the window sees it");
        QCOMPARE(view.content(), Content::Pairing);
        QCOMPARE(view.expiryLine(), line);
    }

    void notFoundShowsLegacyCode()
    {
        FixtureServer server;
        server.setResponse(Response::fixed(404, "", "text/plain"));
        const AgentConfig cfg{server.origin(), "shared-token", std::nullopt};
        PairView view(cfg);
        view.show();
        QTRY_COMPARE(view.content(), Content::Legacy);
        QVERIFY(view.state().legacy);
        QVERIFY(!view.state().message);
        QCOMPARE(labelText(view, "legacyCaption"),
                 QStringLiteral("This server has no accounts yet; the QR carries its shared token."));
        auto* qr = view.findChild<QrCodeWidget*>("qr");
        QVERIFY(qr);
        QVERIFY(!qr->image().isNull());
        QVERIFY(!view.findChild<QPushButton*>("tryAgain"));
        // The code carries exactly the legacy URL: server and shared token.
        if (!QStandardPaths::findExecutable("zbarimg").isEmpty()) {
            QTemporaryDir dir;
            QVERIFY(qr->image().save(dir.filePath("legacy.png")));
            QProcess zbar;
            zbar.start("zbarimg", {"--raw", "-q", "-Sbinary", dir.filePath("legacy.png")});
            QVERIFY(zbar.waitForFinished(20000));
            QCOMPARE(zbar.readAllStandardOutput().trimmed(),
                     cfg.legacyPairingURL()->toString(QUrl::FullyEncoded).toUtf8());
        }
    }

    void errorsShowTryAgain_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        // A 404 with its own words is an error like any other.
        QTest::newRow("404 with error text")
            << 404 << QByteArray("{\"error\":\"No such device\"}") << "No such device";
        QTest::newRow("500") << 500 << QByteArray("<html/>") << "Server returned HTTP 500";
    }
    void errorsShowTryAgain()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        FixtureServer server;
        std::atomic<int> calls{0};
        server.setHandler([&](const FixtureServer::Request&) {
            if (++calls == 1)
                return Response::fixed(status, body);
            return Response::fixed(200, pairingBody("NEWCODE9", 300));
        });
        PairView view(AgentConfig{server.origin(), "tok", std::nullopt});
        view.show();
        QTRY_COMPARE(view.content(), Content::Failed);
        QCOMPARE(labelText(view, "message"), message);
        auto* retry = view.findChild<QPushButton*>("tryAgain");
        QVERIFY(retry);
        retry->click();
        QTRY_COMPARE(view.content(), Content::Pairing);
        QCOMPARE(labelText(view, "code"), QStringLiteral("NEWCODE9"));
        QVERIFY(!view.state().message);
    }

    void newCodeReplacesAndFailureKeepsIt()
    {
        FixtureServer server;
        std::atomic<int> calls{0};
        server.setHandler([&](const FixtureServer::Request&) {
            const int n = ++calls;
            if (n == 1)
                return Response::fixed(200, pairingBody("FIRST111", 600));
            if (n == 2) {
                Response r = Response::fixed(200, pairingBody("SECOND22", 120));
                r.writes.first().delay = 400ms;
                return r;
            }
            if (n == 3)
                return Response::fixed(500, "{\"error\":\"busy\"}");
            return Response::fixed(404, "");
        });
        PairView view(AgentConfig{server.origin(), "tok", std::nullopt});
        view.show();
        QTRY_COMPARE(labelText(view, "code"), QStringLiteral("FIRST111"));
        view.findChild<QPushButton*>("newCode")->click();
        // Until the answer arrives the old code stays.
        QTest::qWait(150);
        QCOMPARE(labelText(view, "code"), QStringLiteral("FIRST111"));
        QTRY_COMPARE(labelText(view, "code"), QStringLiteral("SECOND22"));
        QCOMPARE(view.expiryLine(), QStringLiteral("Expires in 2:00"));

        // A failure, then a 404, leave the code on screen.
        view.load();
        QTRY_VERIFY(view.state().message.has_value());
        QCOMPARE(view.content(), Content::Pairing);
        QCOMPARE(labelText(view, "code"), QStringLiteral("SECOND22"));
        QVERIFY(!view.findChild<QLabel*>("message"));
        view.load();
        QTRY_VERIFY(view.state().legacy);
        QCOMPARE(view.content(), Content::Pairing);
        QCOMPARE(labelText(view, "code"), QStringLiteral("SECOND22"));
    }

    void noRequestWithoutConfig()
    {
        FixtureServer server;
        PairView view(std::nullopt);
        view.show();
        view.load();
        QTest::qWait(100);
        QCOMPARE(server.requests().size(), 0);
    }
};

SHELL_TEST_MAIN(TestPairView)
#include "test_pair_view.moc"
