// SPDX-License-Identifier: MIT
#include "shell/pair_view.h"

#include <QLabel>
#include <QTest>

using Content = PairView::Content;

namespace {

AgentConfig config()
{
    return AgentConfig{"http://127.0.0.1:9", "tok123", QStringLiteral("a@b.c")};
}

AuthClient::Pairing pairing(QString code = "ABCD2345", qint64 expiresIn = 600)
{
    return AuthClient::Pairing{code, "https://tolvane.example/pair?code=" + code, expiresIn};
}

}  // namespace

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
        QTest::newRow("timer a little early") << qint64(5000) << qint64(605000) << qint64(5990) << qint64(600);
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
        QTest::newRow("legacy wins over error") << true << false << none << true << "boom" << int(Content::Legacy);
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
        QCOMPARE(hint->text(), QStringLiteral("Sign in on this Mac first."));
        QVERIFY(!view.findChild<QWidget*>("qr"));
        QCOMPARE(view.width(), PairView::kWidth);
    }
};

QTEST_MAIN(TestPairView)
#include "test_pair_view.moc"
