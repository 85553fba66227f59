// SPDX-License-Identifier: MIT
// What the home window says about the hot key on each desktop, and that the view shows it.
#include "windows/home_view.h"
#include "windows/hot_key_help.h"

#include <QTest>

class TestHotKeyHelp : public QObject {
    Q_OBJECT
private slots:
    void helpPerDesktop_data()
    {
        QTest::addColumn<int>("route");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<QString>("detail"); // a part of the row's detail ("" = none)
        QTest::addColumn<QString>("setup");  // a part of the text after the hint ("" = none)
        const quint32 alt = HotKeyPlatform::kOptionKey;
        const quint32 ctrlAlt = HotKeyPlatform::kOptionKey | HotKeyPlatform::kControlKey;
        QTest::newRow("X11") << int(HotKeyRoute::KeyGrab) << true << alt << ""
                             << "";
        QTest::newRow("KDE, bound") << int(HotKeyRoute::KdeShortcuts) << true << alt << ""
                                    << "";
        QTest::newRow("KDE, taken") << int(HotKeyRoute::KdeShortcuts) << false << alt
                                    << "Taken by another KDE shortcut (KRunner uses Alt+Space)"
                                    << "";
        QTest::newRow("sway") << int(HotKeyRoute::CompositorBinding) << true << alt << "sway's configuration"
                              << "bindsym --no-repeat Mod1+space exec tolvane --hotkey-down\n"
                                 "bindsym --release Mod1+space exec tolvane --hotkey-up";
        QTest::newRow("sway, another combination")
            << int(HotKeyRoute::CompositorBinding) << true << ctrlAlt << "sway"
            << "bindsym --release Ctrl+Mod1+space";
        QTest::newRow("GNOME") << int(HotKeyRoute::GnomeShortcut) << true << alt
                               << "hold to talk is not available"
                               << "run tolvane --panel";
    }
    void helpPerDesktop()
    {
        QFETCH(int, route);
        QFETCH(bool, registered);
        QFETCH(quint32, modifiers);
        QFETCH(QString, detail);
        QFETCH(QString, setup);
        const HotKeyCombination keys{HotKeyCombination::kSpaceKeyCode, modifiers};
        const HomeModel::HotKeyHelp help = hotKeyHelp(HotKeyRoute(route), registered, keys);
        QVERIFY2(detail.isEmpty() ? help.detail.isEmpty() : help.detail.contains(detail),
                 qPrintable(help.detail));
        QVERIFY2(setup.isEmpty() ? help.setup.isEmpty() : help.setup.contains(setup), qPrintable(help.setup));

        // The view shows the help in the hot-key row and after the hint.
        HomeModel model;
        model.setHotKeyOK(registered);
        model.setHotKeyHelp(help);
        const HomeView::Display d = HomeView::display(model, keys);
        if (!detail.isEmpty())
            QVERIFY(d.rows[1].detail.contains(detail));
        QCOMPARE(d.hint.contains(help.setup), true);
        QCOMPARE(d.rows[1].actionTitle,
                 route == int(HotKeyRoute::GnomeShortcut) ? QStringLiteral("Add shortcut\u2026") : QString());
    }
};

QTEST_MAIN(TestHotKeyHelp)
#include "test_hot_key_help.moc"
