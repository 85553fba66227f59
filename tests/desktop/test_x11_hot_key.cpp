// SPDX-License-Identifier: MIT
// Global hot keys on a real X server, driven by XTest from a second connection.
#include "desktop/hot_key.h"
#include "desktop/x11/x11_hot_key_platform.h"
#include "hot_key_recorder.h"

#include <QGuiApplication>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <cstdlib>

namespace {

// Another X client: types through XTest and can hold grabs of its own.
class OtherClient {
public:
    OtherClient()
    {
        m_c = xcb_connect(nullptr, nullptr);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_symbols = xcb_key_symbols_alloc(m_c);
    }
    ~OtherClient()
    {
        xcb_key_symbols_free(m_symbols);
        xcb_disconnect(m_c);
    }
    xcb_connection_t* connection() const { return m_c; }
    xcb_window_t root() const { return m_root; }

    xcb_keycode_t keycode(xcb_keysym_t keysym)
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        return code;
    }
    void key(xcb_keysym_t keysym, bool down)
    {
        xcb_test_fake_input(m_c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(keysym), XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        sync();
    }
    void tap(xcb_keysym_t keysym)
    {
        key(keysym, true);
        key(keysym, false);
    }
    void sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }
    // Grabs a key combination for this client; true when the server accepted it.
    bool grab(xcb_keysym_t keysym, quint16 modifiers)
    {
        xcb_generic_error_t* e =
            xcb_request_check(m_c,
                              xcb_grab_key_checked(m_c, 0, m_root, modifiers, keycode(keysym),
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(e);
        return !e;
    }
    void ungrab(xcb_keysym_t keysym, quint16 modifiers)
    {
        xcb_ungrab_key(m_c, keycode(keysym), m_root, modifiers);
        sync();
    }
    // Lock state as the server sees it (core pointer query carries the modifier state).
    quint16 modifierState()
    {
        auto* reply = xcb_query_pointer_reply(m_c, xcb_query_pointer(m_c, m_root), nullptr);
        const quint16 state = reply ? reply->mask : 0;
        std::free(reply);
        return state;
    }

private:
    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = XCB_NONE;
    xcb_key_symbols_t* m_symbols = nullptr;
};

using Recorder = HotKeyRecorder;

// Lets every event of the server reach the application and its callbacks run.
void settle(int ms = 100)
{
    QTest::qWait(ms);
}

} // namespace

class TestX11HotKey : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // First: the identifiers are process-wide and start at 1.
    void pressAndReleaseReachCallbacks();
    void heldKeyGivesOnePress();
    void releaseAfterAltWentUpCounts();
    void rapidTapsEachCount();
    void locksDoNotMatter_data();
    void locksDoNotMatter();
    void replyKeyHasNoRelease();
    void combinationHeldByOtherClient_data();
    void combinationHeldByOtherClient();
    void endActiveGrabLetsStrokesReachFocusedWindow_data();
    void endActiveGrabLetsStrokesReachFocusedWindow();
    void hotKeyGoneWhileHeldAfterEndActiveGrab();
    void coreReleasesWithoutXInput2();
    void windowManagerBindingTakesAltSpace();
    void cleanupTestCase();

private:
    std::shared_ptr<X11HotKeyPlatform> m_platform;
    OtherClient m_other;
};

void TestX11HotKey::initTestCase()
{
    m_platform = X11HotKeyPlatform::create();
    QVERIFY2(m_platform, "needs the xcb platform (run under desktop-session.sh)");
    QVERIFY(m_platform->hasRawKeyEvents());
    // Auto-repeat on, as on a user's desktop.
    uint32_t on = XCB_AUTO_REPEAT_MODE_ON;
    xcb_change_keyboard_control(m_other.connection(), XCB_KB_AUTO_REPEAT_MODE, &on);
    m_other.sync();
}

void TestX11HotKey::cleanupTestCase()
{
    m_platform.reset();
}

void TestX11HotKey::pressAndReleaseReachCallbacks()
{
    if (qEnvironmentVariableIsSet("TOLVANE_EXPECT_WM_BINDING"))
        QSKIP("run for the window manager binding only");
    HotKey ask(m_platform, 49, 0x800);
    HotKey reply(m_platform, 49, 0xA00);
    QCOMPARE(ask.id(), 1u);
    QCOMPARE(reply.id(), 2u);
    QVERIFY(ask.isRegistered());
    QVERIFY(reply.isRegistered());
    QVERIFY(HotKey::isHandlerInstalled());

    Recorder rec;
    rec.attach(ask, "ask");
    rec.attach(reply, "reply", false);
    m_other.key(XK_Alt_L, true);
    m_other.tap(XK_space);
    m_other.key(XK_Alt_L, false);
    QTRY_COMPARE(rec.calls, (QStringList{"ask:press", "ask:release"}));
    settle();
    QCOMPARE(rec.calls.size(), 2);
    QVERIFY(rec.allOnMainThread);

    // Space alone is not ours: nothing fires.
    m_other.tap(XK_space);
    settle();
    QCOMPARE(rec.calls.size(), 2);
}

void TestX11HotKey::heldKeyGivesOnePress()
{
    HotKey ask(m_platform, 49, 0x800);
    QVERIFY(ask.isRegistered());
    Recorder rec;
    rec.attach(ask, "ask");
    m_other.key(XK_Alt_L, true);
    m_other.key(XK_space, true);
    // Longer than the repeat delay (660 ms) plus several repeats.
    QTest::qWait(1200);
    QCOMPARE(rec.calls, QStringList{"ask:press"});
    m_other.key(XK_space, false);
    m_other.key(XK_Alt_L, false);
    QTRY_COMPARE(rec.calls, (QStringList{"ask:press", "ask:release"}));
    settle(200);
    QCOMPARE(rec.calls.size(), 2);
}

void TestX11HotKey::releaseAfterAltWentUpCounts()
{
    HotKey ask(m_platform, 49, 0x800);
    Recorder rec;
    rec.attach(ask, "ask");
    m_other.key(XK_Alt_L, true);
    m_other.key(XK_space, true);
    QTRY_COMPARE(rec.calls, QStringList{"ask:press"});
    m_other.key(XK_Alt_L, false);
    // Still held, now without Alt, through auto-repeat.
    QTest::qWait(900);
    QCOMPARE(rec.calls, QStringList{"ask:press"});
    m_other.key(XK_space, false);
    QTRY_COMPARE(rec.calls, (QStringList{"ask:press", "ask:release"}));
    settle();
    QCOMPARE(rec.calls.size(), 2);
}

void TestX11HotKey::rapidTapsEachCount()
{
    // Taps as fast as XTest makes them: a press often shares its millisecond with the
    // release before it, and none of them may be taken for auto-repeat.
    HotKey ask(m_platform, 49, 0x800);
    Recorder rec;
    rec.attach(ask, "ask");
    constexpr int kTaps = 30;
    QStringList expected;
    m_other.key(XK_Alt_L, true);
    for (int i = 0; i < kTaps; ++i) {
        m_other.tap(XK_space);
        expected << "ask:press"
                 << "ask:release";
    }
    m_other.key(XK_Alt_L, false);
    QTRY_COMPARE(rec.calls.size(), expected.size());
    settle(200);
    QCOMPARE(rec.calls, expected);
}

void TestX11HotKey::locksDoNotMatter_data()
{
    QTest::addColumn<QList<quint32>>("locks");
    QTest::newRow("NumLock") << QList<quint32>{XK_Num_Lock};
    QTest::newRow("CapsLock") << QList<quint32>{XK_Caps_Lock};
    QTest::newRow("NumLock and CapsLock") << QList<quint32>{XK_Num_Lock, XK_Caps_Lock};
}

void TestX11HotKey::locksDoNotMatter()
{
    QFETCH(QList<quint32>, locks);
    HotKey ask(m_platform, 49, 0x800);
    Recorder rec;
    rec.attach(ask, "ask");
    const quint16 before = m_other.modifierState();
    for (quint32 lock : locks)
        m_other.tap(lock);
    QVERIFY(m_other.modifierState() != before);

    m_other.key(XK_Alt_L, true);
    m_other.tap(XK_space);
    m_other.key(XK_Alt_L, false);
    QTRY_COMPARE(rec.calls, (QStringList{"ask:press", "ask:release"}));

    for (quint32 lock : locks)
        m_other.tap(lock);
    QCOMPARE(m_other.modifierState(), before);
}

void TestX11HotKey::replyKeyHasNoRelease()
{
    HotKey ask(m_platform, 49, 0x800);
    HotKey reply(m_platform, 49, 0xA00);
    Recorder rec;
    rec.attach(ask, "ask");
    rec.attach(reply, "reply", false);
    m_other.key(XK_Alt_L, true);
    m_other.key(XK_Shift_L, true);
    m_other.key(XK_space, true);
    QTRY_COMPARE(rec.calls, QStringList{"reply:press"});
    // Shift goes up first: the auto-repeat now looks like Alt+Space, which must not count.
    m_other.key(XK_Shift_L, false);
    QTest::qWait(900);
    m_other.key(XK_space, false);
    m_other.key(XK_Alt_L, false);
    settle(200);
    QVERIFY2(rec.calls == QStringList{"reply:press"}, qPrintable(rec.calls.join(' ')));
}

void TestX11HotKey::combinationHeldByOtherClient_data()
{
    QTest::addColumn<bool>("withNumLock");
    QTest::newRow("plain Alt+Space") << false;
    // Only the NumLock variant is taken: the registration fails as a whole.
    QTest::newRow("NumLock variant only") << true;
}

void TestX11HotKey::combinationHeldByOtherClient()
{
    QFETCH(bool, withNumLock);
    const quint16 held = XCB_MOD_MASK_1 | (withNumLock ? XCB_MOD_MASK_2 : 0);
    QVERIFY(m_other.grab(XK_space, held));
    {
        HotKey ask(m_platform, 49, 0x800);
        QVERIFY(!ask.isRegistered());
        Recorder rec;
        rec.attach(ask, "ask");
        m_other.key(XK_Alt_L, true);
        m_other.tap(XK_space);
        m_other.key(XK_Alt_L, false);
        settle(200);
        QVERIFY(rec.calls.isEmpty());

        // No partial grab was left behind: a third client can take the plain combination
        // whenever the other client does not hold it.
        if (withNumLock) {
            OtherClient third;
            QVERIFY(third.grab(XK_space, XCB_MOD_MASK_1));
            third.ungrab(XK_space, XCB_MOD_MASK_1);
        }
    }
    m_other.ungrab(XK_space, held);

    // Once the other client let go, a new hot key registers.
    HotKey again(m_platform, 49, 0x800);
    QVERIFY(again.isRegistered());
}

void TestX11HotKey::endActiveGrabLetsStrokesReachFocusedWindow_data()
{
    QTest::addColumn<bool>("stroke");
    QTest::newRow("copy stroke after the grab ended") << true;
    // Without another key pressed Space keeps auto-repeating once Alt is up.
    QTest::newRow("no stroke") << false;
}

void TestX11HotKey::endActiveGrabLetsStrokesReachFocusedWindow()
{
    QFETCH(bool, stroke);
    // A window of another application with the keyboard focus.
    xcb_connection_t* c = m_other.connection();
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {XCB_EVENT_MASK_KEY_PRESS};
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, window);
    m_other.sync();
    QTest::qWait(200);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    m_other.sync();
    // Key presses the window received so far (key codes).
    QStringList windowGot;
    auto received = [c, &windowGot] {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            if ((e->response_type & ~0x80) == XCB_KEY_PRESS)
                windowGot.append(QString::number(reinterpret_cast<xcb_key_press_event_t*>(e)->detail));
            std::free(e);
        }
        return windowGot;
    };
    const QString cKey = QString::number(m_other.keycode(XK_c));
    m_other.tap(XK_c);
    QTRY_VERIFY(received().contains(cKey));
    windowGot.clear();

    HotKey ask(m_platform, 49, 0x800);
    QVERIFY(ask.isRegistered());
    Recorder rec;
    rec.attach(ask, "ask");
    m_other.key(XK_Alt_L, true);
    m_other.key(XK_space, true);
    QTRY_COMPARE(rec.calls, QStringList{"ask:press"});

    if (stroke) {
        // While the grab is active, a synthetic stroke comes to us, not to the window.
        m_other.tap(XK_c);
        settle();
        QVERIFY(!received().contains(cKey));
    }

    ask.endActiveGrab();
    if (stroke) {
        m_other.tap(XK_c);
        QTRY_VERIFY(received().contains(cKey));
    }

    // A stroke lets Alt go while Space stays down: Space's auto-repeat must not reach the
    // window, and still counts as the same press.
    m_other.key(XK_Alt_L, false);
    QTest::qWait(1000);
    const QString spaceKey = QString::number(m_other.keycode(XK_space));
    QVERIFY2(!received().contains(spaceKey), qPrintable(windowGot.join(' ')));
    QCOMPARE(rec.calls, QStringList{"ask:press"});

    // The release reaches us once.
    m_other.key(XK_space, false);
    QTRY_COMPARE(rec.calls, (QStringList{"ask:press", "ask:release"}));
    settle(200);
    QCOMPARE(rec.calls.size(), 2);

    // Afterwards Space is the application's again, and the hot key still works.
    m_other.tap(XK_space);
    QTRY_VERIFY(received().contains(spaceKey));
    m_other.key(XK_Alt_L, true);
    m_other.tap(XK_space);
    m_other.key(XK_Alt_L, false);
    QTRY_COMPARE(rec.calls.size(), 4);
    xcb_destroy_window(c, window);
    m_other.sync();
}

void TestX11HotKey::hotKeyGoneWhileHeldAfterEndActiveGrab()
{
    auto ask = std::make_unique<HotKey>(m_platform, 49, 0x800);
    QVERIFY(ask->isRegistered());
    Recorder rec;
    rec.attach(*ask, "ask");
    m_other.key(XK_Alt_L, true);
    m_other.key(XK_space, true);
    QTRY_COMPARE(rec.calls, QStringList{"ask:press"});
    ask->endActiveGrab();
    m_other.key(XK_Alt_L, false);

    // The owner drops the hot key while Space is still down, then Space comes up.
    ask.reset();
    m_other.key(XK_space, false);
    settle(200);

    // Nothing of ours holds Space any more: another client can take it bare.
    OtherClient third;
    QVERIFY(third.grab(XK_space, 0));
    third.ungrab(XK_space, 0);
    QCOMPARE(rec.calls, QStringList{"ask:press"});
}

void TestX11HotKey::coreReleasesWithoutXInput2()
{
    // As on a server without XInput 2.1: auto-repeat shows as release/press pairs with
    // one timestamp, and those must not count.
    auto core = X11HotKeyPlatform::create(X11HotKeyPlatform::Releases::CoreOnly);
    QVERIFY(!core->hasRawKeyEvents());
    {
        HotKey ask(core, 49, 0x800);
        QVERIFY(ask.isRegistered());
        Recorder rec;
        rec.attach(ask, "ask");
        m_other.key(XK_Alt_L, true);
        m_other.tap(XK_space);
        m_other.key(XK_Alt_L, false);
        QTRY_COMPARE(rec.calls, (QStringList{"ask:press", "ask:release"}));

        m_other.key(XK_Alt_L, true);
        m_other.key(XK_space, true);
        QTest::qWait(1200);
        QCOMPARE(rec.calls.size(), 3);
        m_other.key(XK_space, false);
        m_other.key(XK_Alt_L, false);
        QTRY_COMPARE(rec.calls.size(), 4);
        settle(200);
        QCOMPARE(rec.calls, (QStringList{"ask:press", "ask:release", "ask:press", "ask:release"}));
        // Without raw events the grab is never ended: the release would be lost.
        m_other.key(XK_Alt_L, true);
        m_other.key(XK_space, true);
        QTRY_COMPARE(rec.calls.size(), 5);
        ask.endActiveGrab();
        m_other.key(XK_space, false);
        m_other.key(XK_Alt_L, false);
        QTRY_COMPARE(rec.calls.size(), 6);
    }
}

void TestX11HotKey::windowManagerBindingTakesAltSpace()
{
    if (!qEnvironmentVariableIsSet("TOLVANE_EXPECT_WM_BINDING"))
        QSKIP("needs openbox with its stock Alt+Space binding");
    HotKey ask(m_platform, 49, 0x800);
    QVERIFY(!ask.isRegistered());
    HotKey reply(m_platform, 49, 0xA00);
    QVERIFY(reply.isRegistered());
}

QTEST_MAIN(TestX11HotKey)
#include "test_x11_hot_key.moc"
