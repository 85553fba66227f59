// SPDX-License-Identifier: MIT
// What the home window says about the hot key and about typing into other windows on each
// desktop, and that the view shows it.
#include "desktop/fake/fake_desktop.h"
#include "windows/desktop_reach.h"
#include "windows/home_view.h"
#include "windows/hot_key_help.h"

#include <QTest>

namespace {
enum Row { kAccount, kHotKey, kAccessibility, kVoice };
}

class TestHotKeyHelp : public QObject {
    Q_OBJECT
private slots:
    void helpPerDesktop_data()
    {
        QTest::addColumn<int>("route");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<QString>("gnomeBinding");
        QTest::addColumn<QString>("detail"); // a part of the row's detail ("" = none)
        QTest::addColumn<QString>("setup");  // a part of the text after the hint ("" = none)
        QTest::addColumn<bool>("ok");        // the row's state
        QTest::addColumn<QString>("title");  // the row's title: the keys that open the panel here
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("hold"); // the voice row offers hold to talk
        const quint32 alt = HotKeyPlatform::kOptionKey;
        const quint32 ctrlAlt = HotKeyPlatform::kOptionKey | HotKeyPlatform::kControlKey;
        const QString add = QStringLiteral("Add shortcut\u2026");
        QTest::newRow("X11") << int(HotKeyRoute::KeyGrab) << true << alt << ""
                             << ""
                             << "" << true << "Hotkey Alt+Space"
                             << "" << true;
        QTest::newRow("KDE, bound") << int(HotKeyRoute::KdeShortcuts) << true << alt << ""
                                    << ""
                                    << "" << true << "Hotkey Alt+Space"
                                    << "" << true;
        QTest::newRow("KDE, taken") << int(HotKeyRoute::KdeShortcuts) << false << alt << ""
                                    << "Taken by another KDE shortcut (KRunner uses Alt+Space)"
                                    << "" << false << "Hotkey Alt+Space"
                                    << "" << true;
        QTest::newRow("sway") << int(HotKeyRoute::CompositorBinding) << true << alt << ""
                              << "sway's configuration"
                              << "bindsym --no-repeat Mod1+space exec tolvane --hotkey-down\n"
                                 "bindsym --release Mod1+space exec tolvane --hotkey-up"
                              << true << "Hotkey Alt+Space"
                              << "" << true;
        QTest::newRow("sway, another combination")
            << int(HotKeyRoute::CompositorBinding) << true << ctrlAlt << ""
            << "sway"
            << "bindsym --release Ctrl+Mod1+space" << true << "Hotkey Ctrl+Alt+Space"
            << "" << true;
        QTest::newRow("portal asks the user") << int(HotKeyRoute::PortalConfirm) << true << alt << ""
                                              << "confirm the shortcuts"
                                              << "" << true << "Hotkey Alt+Space"
                                              << "" << true;
        QTest::newRow("GNOME 48's shortcuts portal")
            << int(HotKeyRoute::Portal) << true << alt << ""
            << "The desktop's global shortcuts: tap to type \u00B7 hold to talk"
            << "change them in its settings" << true << "Hotkey Alt+Space"
            << "" << true;
        // GNOME 43-47: its own shortcut opens the panel, so the window names that one.
        QTest::newRow("GNOME, no shortcut yet")
            << int(HotKeyRoute::GnomeShortcut) << true << alt << ""
            << "Not set up"
            << "makes Ctrl+Alt+Space open the panel" << false << "Hotkey Ctrl+Alt+Space" << add << false;
        QTest::newRow("GNOME, shortcut added")
            << int(HotKeyRoute::GnomeShortcut) << true << alt << "<Control><Alt>space"
            << "hold to talk needs the desktop's global shortcuts (GNOME 48)"
            << "Custom Shortcuts" << true << "Hotkey Ctrl+Alt+Space"
            << "" << false;
        QTest::newRow("GNOME, changed by the user")
            << int(HotKeyRoute::GnomeShortcut) << true << alt << "<Control><Alt>F5"
            << "tap only"
            << "Custom Shortcuts" << true << "Hotkey Ctrl+Alt+F5"
            << "" << false;
        QTest::newRow("GNOME, in words we do not know")
            << int(HotKeyRoute::GnomeShortcut) << true << alt << "<Super>comma"
            << "tap only"
            << "Custom Shortcuts" << true << "Hotkey Alt+Space"
            << "" << false;
    }
    void helpPerDesktop()
    {
        QFETCH(int, route);
        QFETCH(bool, registered);
        QFETCH(quint32, modifiers);
        QFETCH(QString, gnomeBinding);
        QFETCH(QString, detail);
        QFETCH(QString, setup);
        QFETCH(bool, ok);
        QFETCH(QString, title);
        QFETCH(QString, action);
        QFETCH(bool, hold);
        const HotKeyCombination keys{HotKeyCombination::kSpaceKeyCode, modifiers};
        DesktopHotKeys desktop;
        desktop.gnomeBinding = gnomeBinding;
        const HomeModel::HotKeyHelp help = hotKeyHelp(HotKeyRoute(route), registered, keys, desktop);
        QVERIFY2(detail.isEmpty() ? help.detail.isEmpty() : help.detail.contains(detail),
                 qPrintable(help.detail));
        QVERIFY2(setup.isEmpty() ? help.setup.isEmpty() : help.setup.contains(setup), qPrintable(help.setup));

        // The view shows the help in the hot-key row and after the hint.
        HomeModel model;
        model.setHotKeyOK(registered);
        model.setHotKeyHelp(help);
        const HomeView::Display d = HomeView::display(model, keys);
        if (!detail.isEmpty())
            QVERIFY(d.rows[kHotKey].detail.contains(detail));
        QCOMPARE(d.hint.contains(help.setup), true);
        QCOMPARE(d.rows[kHotKey].ok, ok);
        QCOMPARE(d.rows[kHotKey].title, title);
        QCOMPARE(d.rows[kHotKey].actionTitle, action);
        // The hint and the panel button name the same keys as the row.
        const QString shown = title.mid(QStringLiteral("Hotkey ").size());
        QVERIFY2(d.hint.contains(QStringLiteral("press %1,").arg(shown)), qPrintable(d.hint));
        QVERIFY(d.panelButtonTitle.contains(shown));
        QCOMPARE(help.holdToTalk, hold);
        // No microphone here: without hold to talk the voice row is neutral, with nothing to
        // allow; with it, a problem with its button.
        QCOMPARE(d.rows[kVoice].neutral, !hold);
        QCOMPARE(d.rows[kVoice].actionTitle, hold ? QStringLiteral("Allow\u2026") : QString());
        if (!hold)
            QCOMPARE(d.rows[kVoice].detail, QStringLiteral("Hold to talk is not available on this desktop"));
    }

    void gnomeAccelerators_data()
    {
        QTest::addColumn<QString>("accelerator");
        QTest::addColumn<int>("keyCode"); // -1: not a hot key of ours
        QTest::addColumn<quint32>("modifiers");
        const quint32 ctrl = HotKeyPlatform::kControlKey;
        const quint32 alt = HotKeyPlatform::kOptionKey;
        const quint32 shift = HotKeyPlatform::kShiftKey;
        QTest::newRow("ours") << "<Control><Alt>space" << 49 << (ctrl | alt);
        QTest::newRow("reply") << "<Control><Shift><Alt>space" << 49 << (ctrl | alt | shift);
        QTest::newRow("GTK spellings") << "<Primary><Mod1>k" << 40 << (ctrl | alt);
        QTest::newRow("function key") << "<Alt>F5" << 96 << alt;
        QTest::newRow("Super") << "<Super>space" << -1 << 0u;
        QTest::newRow("no key") << "<Control><Alt>" << -1 << 0u;
        QTest::newRow("empty") << "" << -1 << 0u;
        QTest::newRow("unknown key") << "<Alt>comma" << -1 << 0u;
    }
    void gnomeAccelerators()
    {
        QFETCH(QString, accelerator);
        QFETCH(int, keyCode);
        QFETCH(quint32, modifiers);
        const std::optional<HotKeyCombination> c = gnomeCombination(accelerator);
        if (keyCode < 0) {
            QVERIFY(!c);
            return;
        }
        QVERIFY(c);
        QCOMPARE(int(c->keyCode), keyCode);
        QCOMPARE(c->modifiers, modifiers);
    }

    // Through the shortcuts portal the desktop keeps the keys: the window names the ones it
    // reports (GNOME's dialog and settings may give others than ours), says where to change
    // them, and offers no "Change…" of its own, which could not reach them.
    void portalKeys_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("gnome");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("setup");
        QTest::newRow("GNOME 48, moved off its window menu")
            << "Press <Control><Alt>space" << true << "Hotkey Ctrl+Alt+Space"
            << "Settings \u203A Apps \u203A Tolvane \u203A Global Shortcuts";
        QTest::newRow("GNOME, in German, changed to F5")
            << "Dr\u00FCcken Sie <Alt>F5" << true << "Hotkey Alt+F5"
            << "Global Shortcuts";
        QTest::newRow("GNOME, one of two") << "Press <Alt>k or <Control>k" << true << "Hotkey Alt+K"
                                           << "Global Shortcuts";
        QTest::newRow("another desktop's words") << "Ctrl+Alt+Space" << false << "Hotkey Ctrl+Alt+Space"
                                                 << "change them in its settings";
        QTest::newRow("no description yet") << "" << false << "Hotkey Alt+Space"
                                            << "its settings";
        QTest::newRow("keys we cannot name") << "Press <Super>space" << true << "Hotkey Alt+Space"
                                             << "Global Shortcuts";
    }
    void portalKeys()
    {
        QFETCH(QString, description);
        QFETCH(bool, gnome);
        QFETCH(QString, title);
        QFETCH(QString, setup);
        const HotKeyCombination setting{HotKeyCombination::kSpaceKeyCode, HotKeyPlatform::kOptionKey};
        DesktopHotKeys desktop;
        desktop.portalTrigger = description;
        desktop.gnome = gnome;
        const HomeModel::HotKeyHelp help = hotKeyHelp(HotKeyRoute::Portal, true, setting, desktop);
        HomeModel model;
        model.setHotKeyOK(true);
        model.setHotKeyHelp(help);
        const HomeView::Display d = HomeView::display(model, setting);
        QCOMPARE(d.rows[kHotKey].title, title);
        QVERIFY2(d.hint.contains(setup), qPrintable(d.hint));
        QVERIFY(!d.hotKeyChangeable);
        QVERIFY(help.holdToTalk);
        // Where the keys are ours to choose, "Change…" stays.
        model.setHotKeyHelp(hotKeyHelp(HotKeyRoute::KdeShortcuts, true, setting));
        QVERIFY(HomeView::display(model, setting).hotKeyChangeable);
    }

    // The accessibility row says what the desktop keeps us from doing with other windows,
    // and offers to ask again where the user said no.
    void reachPerState_data()
    {
        QTest::addColumn<int>("typing");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("action");
        QTest::newRow("keys reach everywhere")
            << int(WaylandTyping::Everywhere) << true << "Can read your selection and paste"
            << "";
        QTest::newRow("the desktop is asking")
            << int(WaylandTyping::Asking) << true << "waiting for the desktop to allow typing"
            << "";
        QTest::newRow("the user said no") << int(WaylandTyping::Refused) << true << "was not allowed"
                                          << "Allow typing\u2026";
        QTest::newRow("not asked before the first paste")
            << int(WaylandTyping::AskedAtFirstPaste) << true << "when you first insert an answer"
            << "";
        // Ended from GNOME's top-bar indicator: said as such, and a way back offered.
        QTest::newRow("the user stopped it")
            << int(WaylandTyping::Stopped) << true << "you stopped Tolvane typing"
            << "Allow typing\u2026";
        QTest::newRow("nothing types")
            << int(WaylandTyping::XWaylandOnly) << true << "read by accessibility only"
            << "";
        QTest::newRow("no accessibility first") << int(WaylandTyping::Refused) << false << "Needed to read"
                                                << "Grant\u2026";
    }
    void reachPerState()
    {
        QFETCH(int, typing);
        QFETCH(bool, trusted);
        QFETCH(QString, detail);
        QFETCH(QString, action);
        auto accessibility = std::make_shared<FakeAccessibility>();
        accessibility->trusted = trusted;
        accessibility->grantOnPrompt = false;
        int asked = 0;
        HomeModel model(HomeModel::Desktop{accessibility, {}, [&asked] { ++asked; }});
        model.setReach(waylandReach(WaylandTyping(typing)));
        model.refresh();
        const HomeView::Display d = HomeView::display(model, HotKeyCombination{});
        QVERIFY2(d.rows[kAccessibility].detail.contains(detail), qPrintable(d.rows[kAccessibility].detail));
        QCOMPARE(d.rows[kAccessibility].actionTitle, action);
        model.grantAccessibility();
        QCOMPARE(asked, trusted && !action.isEmpty() ? 1 : 0);
    }
};

QTEST_MAIN(TestHotKeyHelp)
#include "test_hot_key_help.moc"
