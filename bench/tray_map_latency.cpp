// SPDX-License-Identifier: MIT
// Time from a synthetic hot-key press (XTest) to the tray application's panel being
// viewable on the X server, over many presses.
//
//   bench_tray_map_latency --pid PID [--presses N] [--gap-ms MS] [--timeout-ms MS]
//                          [--wayland-keys PATH]
//
// In a Wayland session (the panel on XWayland) --wayland-keys names tests/support's
// wayland_keys, which presses the keys at the compositor (virtual keyboard or KWin's fake
// input) so the compositor's own binding sees them; the times are the ones it stamps.
//
// The panel is the window of process PID that becomes viewable after the press and was
// not viewable before it. One warm-up press finds it (and pays for creating the window);
// the measured presses follow. Each press is a tap (Alt down, Space down, Space up, Alt
// up, sent back to back); the panel is closed with Escape, or with a second press when
// Escape does not close it. Prints one line per figure; exits non-zero only when the
// panel never appears.
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How often the viewable state is also checked without an event, in case the last
// window of the frame to be mapped is one we do not watch.
constexpr int kCheckEveryMs = 2;
// How deep below the root a client window can sit inside a window manager's frame.
constexpr int kFrameDepth = 3;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template<typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

class Display {
public:
    bool open()
    {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c))
            return false;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_pidAtom = atom("_NET_WM_PID");
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
        m_syms = xcb_key_symbols_alloc(m_c);
        m_alt = keycode(XK_Alt_L);
        m_space = keycode(XK_space);
        m_escape = keycode(XK_Escape);
        xcb_flush(m_c);
        return m_alt && m_space && m_escape;
    }

    ~Display()
    {
        if (m_syms)
            xcb_key_symbols_free(m_syms);
        if (m_c)
            xcb_disconnect(m_c);
    }

    void watch(xcb_window_t w)
    {
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, w, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_c);
    }

    bool viewable(xcb_window_t w)
    {
        Reply<xcb_get_window_attributes_reply_t> r(
            xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr));
        return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // The viewable windows of process pid anywhere near the top of the tree.
    std::set<xcb_window_t> viewableWindowsOf(uint32_t pid)
    {
        std::set<xcb_window_t> out;
        collect(m_root, 0, pid, out);
        return out;
    }

    void key(xcb_keycode_t code, bool down)
    {
        xcb_test_fake_input(m_c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0,
                            0, 0);
    }

    // Keys pressed at the compositor instead (see the usage above).
    std::string waylandKeys;

    // Runs wayland_keys with `steps`; returns the moments it printed for its "stamp" steps.
    std::vector<Clock::time_point> runWaylandKeys(const std::string& steps)
    {
        std::vector<Clock::time_point> stamps;
        FILE* out = popen((waylandKeys + " " + steps).c_str(), "r");
        if (!out)
            return stamps;
        long long ns = 0;
        while (std::fscanf(out, "%lld", &ns) == 1)
            stamps.push_back(Clock::time_point(std::chrono::nanoseconds(ns)));
        pclose(out);
        return stamps;
    }

    // Alt+Space as a tap; returns the moments the press and the release left for the server.
    std::pair<Clock::time_point, Clock::time_point> tapHotKey()
    {
        if (!waylandKeys.empty()) {
            const auto stamps = runWaylandKeys("down:alt down:space stamp up:space up:alt stamp");
            if (stamps.size() == 2)
                return {stamps[0], stamps[1]};
            return {Clock::now(), Clock::now()};
        }
        key(m_alt, true);
        key(m_space, true);
        xcb_flush(m_c);
        const auto pressed = Clock::now();
        key(m_space, false);
        key(m_alt, false);
        xcb_flush(m_c);
        return {pressed, Clock::now()};
    }

    void tapEscape()
    {
        if (!waylandKeys.empty()) {
            runWaylandKeys("tap:escape");
            return;
        }
        key(m_escape, true);
        key(m_escape, false);
        xcb_flush(m_c);
    }

    // Reads events until done() holds, checking it after every map change and every few
    // milliseconds; returns when it first held (the arrival of the deciding event).
    std::optional<Clock::time_point> waitFor(const std::function<bool()>& done, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const int fd = xcb_get_file_descriptor(m_c);
        while (true) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(m_c)) {
                const auto at = Clock::now();
                const uint8_t type = ev->response_type & 0x7f;
                std::free(ev);
                if ((type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY || type == XCB_REPARENT_NOTIFY) &&
                    done())
                    return at;
            }
            if (xcb_connection_has_error(m_c))
                return std::nullopt;
            const auto now = Clock::now();
            if (done())
                return now;
            if (now > deadline)
                return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, kCheckEveryMs);
        }
    }

private:
    xcb_atom_t atom(const char* name)
    {
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        return r ? r->atom : XCB_NONE;
    }

    xcb_keycode_t keycode(xcb_keysym_t sym)
    {
        Reply<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(m_syms, sym));
        return codes ? codes.get()[0] : 0;
    }

    uint32_t pidOf(xcb_window_t w)
    {
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, w, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (!r || xcb_get_property_value_length(r.get()) < 4)
            return 0;
        return *static_cast<uint32_t*>(xcb_get_property_value(r.get()));
    }

    void collect(xcb_window_t parent, int depth, uint32_t pid, std::set<xcb_window_t>& out)
    {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, parent), nullptr));
        if (!tree)
            return;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < count; ++i) {
            const xcb_window_t w = children[i];
            if (pidOf(w) == pid && viewable(w))
                out.insert(w);
            if (depth + 1 < kFrameDepth)
                collect(w, depth + 1, pid, out);
        }
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = XCB_NONE;
    xcb_atom_t m_pidAtom = XCB_NONE;
    xcb_key_symbols_t* m_syms = nullptr;
    xcb_keycode_t m_alt = 0, m_space = 0, m_escape = 0;
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void usage()
{
    std::fprintf(stderr,
                 "usage: bench_tray_map_latency --pid PID [--presses N] [--gap-ms MS] [--timeout-ms MS]"
                 " [--wayland-keys PATH]\n");
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t pid = 0;
    int presses = 50;
    int gapMs = 250;
    int timeoutMs = 3000;
    std::string waylandKeys;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--pid" && hasValue)
            pid = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--presses" && hasValue)
            presses = std::atoi(argv[++i]);
        else if (arg == "--gap-ms" && hasValue)
            gapMs = std::atoi(argv[++i]);
        else if (arg == "--timeout-ms" && hasValue)
            timeoutMs = std::atoi(argv[++i]);
        else if (arg == "--wayland-keys" && hasValue)
            waylandKeys = argv[++i];
        else {
            usage();
            return 2;
        }
    }
    if (pid == 0 || presses < 1) {
        usage();
        return 2;
    }

    Display x;
    x.waylandKeys = waylandKeys;
    if (!x.open()) {
        std::fprintf(stderr,
                     "bench_tray_map_latency: cannot open the X display or find Alt, Space and Escape\n");
        return 2;
    }

    // Warm-up: find the panel among the windows that become viewable.
    const std::set<xcb_window_t> before = x.viewableWindowsOf(pid);
    const auto [warmPress, warmRelease] = x.tapHotKey();
    xcb_window_t panel = XCB_NONE;
    const auto warmMapped = x.waitFor(
        [&] {
            for (xcb_window_t w : x.viewableWindowsOf(pid))
                if (!before.count(w)) {
                    panel = w;
                    return true;
                }
            return false;
        },
        timeoutMs);
    if (!warmMapped) {
        std::fprintf(stderr, "bench_tray_map_latency: no panel appeared within %d ms of the hot key\n",
                     timeoutMs);
        return 1;
    }
    (void)warmRelease;
    std::printf("first_press_ms %.2f\n", ms(*warmMapped - warmPress));
    x.watch(panel);

    auto close = [&]() -> bool {
        const auto hidden = [&] { return !x.viewable(panel); };
        x.tapEscape();
        if (x.waitFor(hidden, timeoutMs / 2))
            return true;
        x.tapHotKey();
        return x.waitFor(hidden, timeoutMs / 2).has_value();
    };
    if (!close()) {
        std::fprintf(stderr, "bench_tray_map_latency: the panel did not close\n");
        return 1;
    }

    std::vector<double> fromPress, fromRelease;
    int misses = 0;
    for (int i = 0; i < presses; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        const auto [pressed, released] = x.tapHotKey();
        const auto mapped = x.waitFor([&] { return x.viewable(panel); }, timeoutMs);
        if (!mapped) {
            ++misses;
            continue;
        }
        fromPress.push_back(ms(*mapped - pressed));
        fromRelease.push_back(ms(*mapped - released));
        if (!close()) {
            std::fprintf(stderr, "bench_tray_map_latency: the panel did not close after press %d\n", i + 1);
            break;
        }
    }
    if (fromPress.empty()) {
        std::fprintf(stderr, "bench_tray_map_latency: the panel never reappeared\n");
        return 1;
    }
    std::printf("presses %zu\nmisses %d\n", fromPress.size(), misses);
    std::printf("press_to_map_p50_ms %.2f\npress_to_map_p95_ms %.2f\npress_to_map_max_ms %.2f\n",
                percentile(fromPress, 0.5), percentile(fromPress, 0.95),
                *std::max_element(fromPress.begin(), fromPress.end()));
    std::printf("release_to_map_p50_ms %.2f\nrelease_to_map_p95_ms %.2f\n", percentile(fromRelease, 0.5),
                percentile(fromRelease, 0.95));
    return 0;
}
