// SPDX-License-Identifier: MIT
// Time from a synthetic key press (XTest, sent and flushed by another client) to onPress
// running on the main thread, and from the release to onRelease.
//
//   tests/support/desktop-session.sh bench_hot_key [presses]
#include "desktop/hot_key.h"
#include "desktop/x11/x11_hot_key_platform.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void report(const char* what, std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    if (us.empty()) {
        std::printf("%s: no events\n", what);
        return;
    }
    std::printf("%s: median %.0f us, p95 %.0f us, max %.0f us (%zu events)\n", what, us[us.size() / 2],
                us[std::min(us.size() - 1, us.size() * 95 / 100)], us.back(), us.size());
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const int presses = argc > 1 ? std::max(1, atoi(argv[1])) : 100;
    const std::shared_ptr<HotKeyPlatform> keys = X11HotKeyPlatform::create();
    if (!keys) {
        std::fprintf(stderr, "bench_hot_key: needs an X display (QT_QPA_PLATFORM=xcb)\n");
        return 1;
    }
    HotKey ask(keys, HotKey::kSpaceKeyCode, HotKey::kOptionModifiers);
    if (!ask.isRegistered()) {
        std::fprintf(stderr, "bench_hot_key: Alt+Space is taken by another client\n");
        return 1;
    }

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    auto code = [&](xcb_keysym_t sym) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, sym);
        const xcb_keycode_t k = codes ? codes[0] : 0;
        std::free(codes);
        return k;
    };
    const xcb_keycode_t alt = code(XK_Alt_L), space = code(XK_space);

    QElapsedTimer clock;
    clock.start();
    qint64 sentAt = 0;
    bool fired = false;
    std::vector<double> pressUs, releaseUs;
    ask.onPress = [&] {
        pressUs.push_back((clock.nsecsElapsed() - sentAt) / 1000.0);
        fired = true;
    };
    ask.onRelease = [&] {
        releaseUs.push_back((clock.nsecsElapsed() - sentAt) / 1000.0);
        fired = true;
    };
    auto send = [&](xcb_keycode_t key, bool down, bool wait) {
        fired = false;
        sentAt = clock.nsecsElapsed();
        xcb_test_fake_input(c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                            0);
        xcb_flush(c);
        QElapsedTimer waited;
        waited.start();
        while (wait && !fired && waited.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    };
    for (int i = 0; i < presses; ++i) {
        send(alt, true, false);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        send(space, true, true);
        send(space, false, true);
        send(alt, false, false);
    }
    report("key press to onPress", pressUs);
    report("key release to onRelease", releaseUs);
    xcb_key_symbols_free(symbols);
    xcb_disconnect(c);
    return 0;
}
