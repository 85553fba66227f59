// SPDX-License-Identifier: MIT
#include "ui/key_names.h"
#include "windows/home_model.h"
#include "windows/home_view.h"
#include "windows/hot_key_setting.h"

#include "tests/support/shell_test_env.h"

#include "session/preferences.h"
#include <QLabel>

#include <QSettings>
#include <QSignalSpy>
#include <QTest>

namespace {

constexpr quint32 kAlt = HotKeyPlatform::kOptionKey;
constexpr quint32 kCtrl = HotKeyPlatform::kControlKey;

} // namespace

class TestHotKeySetting : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        const auto settings = Preferences::settings();
        settings->remove(HotKeySetting::kKeyCodeKey);
        settings->remove(HotKeySetting::kModifiersKey);
        settings->sync();
    }

    void fromKeyPress_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("mods");
        QTest::addColumn<QString>("text");
        QTest::newRow("alt space") << int(Qt::Key_Space) << int(Qt::AltModifier) << true << 49u << kAlt
                                   << "Alt+Space";
        QTest::newRow("ctrl alt k") << int(Qt::Key_K) << int(Qt::ControlModifier | Qt::AltModifier) << true
                                    << 0x28u << (kCtrl | kAlt) << "Ctrl+Alt+K";
        QTest::newRow("ctrl f5") << int(Qt::Key_F5) << int(Qt::ControlModifier) << true << 0x60u << kCtrl
                                 << "Ctrl+F5";
        QTest::newRow("alt 1") << int(Qt::Key_1) << int(Qt::AltModifier) << true << 0x12u << kAlt << "Alt+1";
        // Shift is what makes the reply key, so the ask key cannot hold it.
        QTest::newRow("shift") << int(Qt::Key_K) << int(Qt::ControlModifier | Qt::ShiftModifier) << false
                               << 0u << 0u << "";
        QTest::newRow("no modifier") << int(Qt::Key_K) << 0 << false << 0u << 0u << "";
        QTest::newRow("super") << int(Qt::Key_K) << int(Qt::MetaModifier | Qt::AltModifier) << false << 0u
                               << 0u << "";
        QTest::newRow("unsupported key")
            << int(Qt::Key_Home) << int(Qt::AltModifier) << false << 0u << 0u << "";
    }
    void fromKeyPress()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, usable);
        QFETCH(quint32, keyCode);
        QFETCH(quint32, mods);
        QFETCH(QString, text);
        const auto c = HotKeyCombination::fromKeyPress(key, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(c.has_value(), usable);
        if (!c)
            return;
        QCOMPARE(c->keyCode, keyCode);
        QCOMPARE(c->modifiers, mods);
        QCOMPARE(c->text(), text);
        QCOMPARE(c->replyModifiers(), mods | HotKeyPlatform::kShiftKey);
    }

    void keyTexts()
    {
        const HotKeyCombination def;
        QCOMPARE(def.keyTexts(QString::fromUtf8("Ask (tap ⌥Space · hold to talk)")),
                 QString::fromUtf8("Ask (tap Alt+Space · hold to talk)"));
        QCOMPARE(def.keyTexts(QString::fromUtf8("Reply to copied text (⌥⇧Space)")),
                 QStringLiteral("Reply to copied text (Alt+Shift+Space)"));
        const HotKeyCombination k{0x28, kCtrl | kAlt};
        QCOMPARE(k.keyTexts(QString::fromUtf8("press ⌥Space, or ⌥⇧Space; ⌘C ⏎")),
                 QString::fromUtf8("press Ctrl+Alt+K, or Ctrl+Alt+Shift+K; Ctrl+C ⏎"));
    }

    void storedAndAnnounced()
    {
        QCOMPARE(HotKeySetting::current(), HotKeyCombination{});
        QSignalSpy spy(HotKeySetting::instance(), &HotKeySetting::changed);
        const HotKeyCombination k{0x28, kCtrl | kAlt};
        HotKeySetting::set(k);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.first().first().value<HotKeyCombination>(), k);
        QCOMPARE(HotKeySetting::current(), k);
        // The same again announces nothing.
        HotKeySetting::set(k);
        QCOMPARE(spy.count(), 1);
    }

    void unusableStoredValueFallsBack_data()
    {
        QTest::addColumn<QVariant>("keyCode");
        QTest::addColumn<QVariant>("modifiers");
        QTest::newRow("text") << QVariant("space") << QVariant(kAlt);
        QTest::newRow("unknown key") << QVariant(200u) << QVariant(kAlt);
        QTest::newRow("shift stored") << QVariant(49u) << QVariant(kAlt | HotKeyPlatform::kShiftKey);
        QTest::newRow("no modifier") << QVariant(49u) << QVariant(0u);
    }
    void unusableStoredValueFallsBack()
    {
        QFETCH(QVariant, keyCode);
        QFETCH(QVariant, modifiers);
        const auto s = Preferences::settings();
        s->setValue(HotKeySetting::kKeyCodeKey, keyCode);
        s->setValue(HotKeySetting::kModifiersKey, modifiers);
        s->sync();
        QCOMPARE(HotKeySetting::current(), HotKeyCombination{});
    }

    // The home window's "Change…" records the next combination and the row follows.
    void recorderInTheHomeWindow()
    {
        HomeModel model;
        HomeView view(&model, {});
        view.show();
        auto* recorder = view.findChild<HotKeyRecorder*>("changeHotKey");
        auto* title = view.findChild<QLabel*>("hotKeyTitle");
        auto* detail = view.findChild<QLabel*>("hotKeyDetail");
        QVERIFY(recorder && title && detail);
        QCOMPARE(title->text(), QStringLiteral("Hotkey Alt+Space"));
        QSignalSpy changed(HotKeySetting::instance(), &HotKeySetting::changed);

        recorder->click();
        QVERIFY(recorder->isRecording());
        QCOMPARE(recorder->text(), QString::fromUtf8("Press keys…"));
        // Modifiers alone wait; Shift is refused with a hint; Escape gives up.
        QTest::keyClick(recorder, Qt::Key_Control, Qt::ControlModifier);
        QVERIFY(recorder->isRecording());
        QTest::keyClick(recorder, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(recorder->isRecording());
        QVERIFY(detail->text().startsWith("Use Ctrl or Alt"));
        QTest::keyClick(recorder, Qt::Key_Escape);
        QVERIFY(!recorder->isRecording());
        QCOMPARE(changed.count(), 0);

        recorder->click();
        QTest::keyClick(recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(!recorder->isRecording());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(HotKeySetting::current(), (HotKeyCombination{0x28, kCtrl | kAlt}));
        QCOMPARE(title->text(), QStringLiteral("Hotkey Ctrl+Alt+K"));
        QCOMPARE(detail->text(), QString::fromUtf8("Tap to type · hold to talk"));
        QCOMPARE(view.findChild<QPushButton*>("openPanel")->text(),
                 QStringLiteral("Open AI panel (Ctrl+Alt+K)"));
        QVERIFY(view.findChild<QLabel*>("hint")->text().contains("Ctrl+Alt+Shift+K"));
        // Texts elsewhere (the panel's hints, the menu) name the new keys too.
        QCOMPARE(KeyNames::platformKeys(QString::fromUtf8("Listening… release ⌥Space to send")),
                 QString::fromUtf8("Listening… release Ctrl+Alt+K to send"));
        QCOMPARE(KeyNames::platformKeys(QString::fromUtf8("(⌥⇧Space) or ⌘C")),
                 QStringLiteral("(Ctrl+Alt+Shift+K) or Ctrl+C"));
        HotKeySetting::set(HotKeyCombination{});
        QCOMPARE(KeyNames::platformKeys(QString::fromUtf8("release ⌥Space")),
                 QStringLiteral("release Alt+Space"));
    }
};

SHELL_TEST_MAIN(TestHotKeySetting)
#include "test_hot_key_setting.moc"
