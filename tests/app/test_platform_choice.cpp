// SPDX-License-Identifier: MIT
// Which Qt platform the tray application asks for: XWayland in a Wayland session unless
// the user chose one, nothing added elsewhere.
#include "app/platform_choice.h"

#include <QStringList>
#include <QTest>

class TestPlatformChoice : public QObject {
    Q_OBJECT
private slots:
    void choosesXWaylandUnlessTheUserChose_data()
    {
        QTest::addColumn<QString>("qtPlatform"); // "" = unset
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("wayland");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("reachable");
        const QStringList plain{QStringLiteral("tolvane"), QStringLiteral("--panel")};
        const QStringList xcb{QStringLiteral("tolvane"), QStringLiteral("-platform"), QStringLiteral("xcb"),
                              QStringLiteral("--panel")};
        QTest::newRow("Wayland session with XWayland") << ""
                                                       << ":1"
                                                       << "wayland-0" << xcb << true;
        QTest::newRow("the user chose Wayland") << "wayland"
                                                << ":1"
                                                << "wayland-0" << plain << true;
        QTest::newRow("the user chose xcb") << "xcb"
                                            << ":1"
                                            << "wayland-0" << plain << true;
        QTest::newRow("X11 session") << ""
                                     << ":1"
                                     << "" << plain << true;
        QTest::newRow("Wayland without XWayland") << ""
                                                  << ""
                                                  << "wayland-0" << plain << false;
        QTest::newRow("Wayland without XWayland, Qt on Wayland") << "wayland"
                                                                 << ""
                                                                 << "wayland-0" << plain << true;
        QTest::newRow("no display at all") << ""
                                           << ""
                                           << "" << plain << false;
    }
    void choosesXWaylandUnlessTheUserChose()
    {
        QFETCH(QString, qtPlatform);
        QFETCH(QString, display);
        QFETCH(QString, wayland);
        QFETCH(QStringList, arguments);
        QFETCH(bool, reachable);
        const auto set = [](const char* name, const QString& value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value.toLocal8Bit());
        };
        set("QT_QPA_PLATFORM", qtPlatform);
        set("DISPLAY", display);
        set("WAYLAND_DISPLAY", wayland);
        QByteArray program("tolvane"), panel("--panel");
        char* argv[] = {program.data(), panel.data()};
        const std::vector<char*> out = PlatformChoice::withPlatformChoice(2, argv);
        QVERIFY(!out.empty() && out.back() == nullptr);
        QStringList got;
        for (size_t i = 0; i + 1 < out.size(); ++i)
            got << QString::fromLocal8Bit(out[i]);
        QCOMPARE(got, arguments);
        QCOMPARE(PlatformChoice::displayReachable(), reachable);
    }
};

QTEST_GUILESS_MAIN(TestPlatformChoice)
#include "test_platform_choice.moc"
