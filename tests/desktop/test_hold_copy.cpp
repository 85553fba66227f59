// SPDX-License-Identifier: MIT
// A hold of the hot key over an application without accessibility: the copy fallback's
// Ctrl+C must reach the application while the key is still down, and the release must
// still arrive afterwards.
#include "desktop/focus_context.h"
#include "desktop/hot_key.h"
#include "desktop/x11/x11_desktop_services.h"
#include "desktop/x11/x11_hot_key_platform.h"
#include "tests/desktop/target_editor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <cstdlib>

namespace {

// The application's hold threshold.
constexpr int kHoldMs = 300;

class Keyboard {
public:
    Keyboard() : m_c(xcb_connect(nullptr, nullptr)), m_symbols(xcb_key_symbols_alloc(m_c)) {}
    ~Keyboard()
    {
        xcb_key_symbols_free(m_symbols);
        xcb_disconnect(m_c);
    }
    void key(xcb_keysym_t keysym, bool down)
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        xcb_test_fake_input(m_c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0,
                            0, 0);
        std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    }

private:
    xcb_connection_t* m_c;
    xcb_key_symbols_t* m_symbols;
};

} // namespace

class TestHoldCopy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void holdCapturesSelectionThroughCopy_data();
    void holdCapturesSelectionThroughCopy();
    void cleanupTestCase();

private:
    bool waitFrontmost(qint64 pid);

    DesktopServices m_desktop;
    std::shared_ptr<X11HotKeyPlatform> m_hotKeys;
    std::unique_ptr<TargetEditor> m_editor;
    Keyboard m_keyboard;
};

bool TestHoldCopy::waitFrontmost(qint64 pid)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < TargetEditor::kWaitMs) {
        const auto app = m_desktop.workspace->frontmostApplication();
        if (app && app->processId == pid)
            return true;
        QTest::qWait(20);
    }
    return false;
}

void TestHoldCopy::initTestCase()
{
    m_hotKeys = X11HotKeyPlatform::create();
    QVERIFY2(m_hotKeys, "needs the xcb platform (run under desktop-session.sh)");
    m_desktop = createX11DesktopServices();

    // An editor without the accessibility bridge: its selection is reachable only by copy.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    m_editor = std::make_unique<TargetEditor>(
        QStringLiteral(TOLVANE_SOURCE_DIR "/tests/desktop/target_editor.py"), env);
    QVERIFY(m_editor->waitReady());
    QVERIFY(waitFrontmost(m_editor->pid()));
}

void TestHoldCopy::cleanupTestCase()
{
    m_editor.reset();
    m_hotKeys.reset();
}

void TestHoldCopy::holdCapturesSelectionThroughCopy_data()
{
    QTest::addColumn<bool>("endGrab");
    QTest::addColumn<QString>("expected"); // empty: nothing captured
    QTest::newRow("grab ended before the copy") << true << QStringLiteral("the");
    // Without it the Ctrl+C comes back to us and the selection is lost.
    QTest::newRow("grab kept") << false << QString();
}

void TestHoldCopy::holdCapturesSelectionThroughCopy()
{
    QFETCH(bool, endGrab);
    QFETCH(QString, expected);

    m_editor->present();
    QVERIFY(waitFrontmost(m_editor->pid()));
    m_editor->set(QStringLiteral("pick the middle word"));
    m_editor->select(5, 8);

    HotKey ask(m_hotKeys, HotKey::kSpaceKeyCode, HotKey::kOptionModifiers);
    QVERIFY(ask.isRegistered());
    std::optional<FocusContext> captured;
    int presses = 0, releases = 0;
    QTimer hold;
    hold.setSingleShot(true);
    hold.setInterval(kHoldMs);
    QObject::connect(&hold, &QTimer::timeout, [&] {
        if (endGrab)
            ask.endActiveGrab();
        captured = FocusContext::capture(m_desktop);
    });
    ask.onPress = [&] {
        presses += 1;
        hold.start();
    };
    ask.onRelease = [&] {
        releases += 1;
        hold.stop();
    };

    m_keyboard.key(XK_Alt_L, true);
    m_keyboard.key(XK_space, true);
    QTRY_VERIFY(captured.has_value());
    // Still held, for a while longer than the auto-repeat delay.
    QTest::qWait(900);
    QCOMPARE(releases, 0);
    m_keyboard.key(XK_space, false);
    m_keyboard.key(XK_Alt_L, false);
    QTRY_COMPARE(releases, 1);
    QTest::qWait(100);
    QCOMPARE(presses, 1);

    QVERIFY(captured->app);
    QCOMPARE(captured->app->processId, m_editor->pid());
    QCOMPARE(captured->selection.value_or(QString()), expected);
    // The editor's text is untouched: no auto-repeated space replaced the selection.
    QCOMPARE(m_editor->text(), QStringLiteral("pick the middle word"));
}

QTEST_MAIN(TestHoldCopy)
#include "test_hold_copy.moc"
