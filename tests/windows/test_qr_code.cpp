// SPDX-License-Identifier: MIT
#include "windows/qr_code.h"

#include "qr_decode.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

bool onlyBlackAndWhite(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y) & 0xFFFFFF;
            if (c != 0x000000 && c != 0xFFFFFF)
                return false;
        }
    return true;
}

} // namespace

class TestQrCode : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("zbarimg").isEmpty())
            QSKIP("zbarimg (zbar-tools) is not installed");
    }

    void decodesBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("deep link") << "https://tolvane.example/pair?code=ABCD2345";
        QTest::newRow("legacy url") << "vornik://configure?url=http://127.0.0.1:8787&token=t0k%20en";
        QTest::newRow("non-ascii") << QString::fromUtf8("vornik://pair?name=Zoë ✓");
        QTest::newRow("one char") << "A";
    }
    void decodesBack()
    {
        QFETCH(QString, text);
        const QImage img = QrCode::image(text);
        QVERIFY(!img.isNull());
        QCOMPARE(img.width(), img.height());
        // Whole modules of 10 x 10 pixels: the side is a multiple of 10.
        QCOMPARE(img.width() % QrCode::kModulePixels, 0);
        // Version 1 is 21 modules; the quiet zone adds two on each side.
        QVERIFY(img.width() >= (21 + 2 * QrCode::kQuietZoneModules) * QrCode::kModulePixels);
        const auto decoded = decodeQr(img);
        QVERIFY(decoded.has_value());
        QCOMPARE(*decoded, text.toUtf8());
    }

    void modulesAreSolidSquares()
    {
        const QImage img = QrCode::image("https://tolvane.example/pair?code=ABCD2345");
        QVERIFY(onlyBlackAndWhite(img));
        // Every 10 x 10 cell is of one colour.
        const int k = QrCode::kModulePixels;
        for (int cy = 0; cy < img.height() / k; ++cy)
            for (int cx = 0; cx < img.width() / k; ++cx) {
                const QRgb first = img.pixel(cx * k, cy * k);
                for (int y = 0; y < k; ++y)
                    for (int x = 0; x < k; ++x)
                        if (img.pixel(cx * k + x, cy * k + y) != first)
                            QFAIL(qPrintable(QString("cell %1,%2 is not uniform").arg(cx).arg(cy)));
            }
        // The quiet zone is white.
        QCOMPARE(img.pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu);
    }

    void noImage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        // Beyond the capacity of version 40 at level M (2331 bytes).
        QTest::newRow("too long") << QString(3000, QLatin1Char('x'));
    }
    void noImage()
    {
        QFETCH(QString, text);
        QVERIFY(QrCode::image(text).isNull());
    }

    void widgetDrawsUnsmoothedAt220()
    {
        const QString text = "https://tolvane.example/pair?code=ABCD2345";
        QrCodeWidget widget(QrCode::image(text));
        QCOMPARE(widget.size(), QSize(220, 220));
        const QImage shot = widget.grab().toImage();
        QCOMPARE(shot.size(), QSize(220, 220));
        // Smoothing would leave grey pixels at module edges.
        QVERIFY(onlyBlackAndWhite(shot));
        const auto decoded = decodeQr(shot);
        QVERIFY(decoded.has_value());
        QCOMPARE(*decoded, text.toUtf8());
    }
};

QTEST_MAIN(TestQrCode)
#include "test_qr_code.moc"
