// SPDX-License-Identifier: MIT
// Presses keys in a Wayland session the way a keyboard would, for tests: on sway through a
// virtual keyboard (so the compositor's own key bindings see them), on KWin through its
// fake-input protocol (which KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 lets a test use).
//
//   wayland_keys STEP...     each STEP one of:
//     down:KEY  up:KEY       press or release KEY (alt, shift, ctrl, space, return, a..z)
//     tap:KEY                press and release
//     type:TEXT              lower-case letters, digits, spaces and upper case (with shift)
//     sleep:MS
//     stamp                  print the monotonic clock (ns) once the keys so far arrived
#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

namespace {

wl_seat* seat = nullptr;
zwp_virtual_keyboard_manager_v1* vkManager = nullptr;
org_kde_kwin_fake_input* fake = nullptr;
zwp_virtual_keyboard_v1* keyboard = nullptr;
xkb_state* state = nullptr;

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    if (!std::strcmp(interface, wl_seat_interface.name) && !seat)
        seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (!std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name))
        vkManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    else if (!std::strcmp(interface, org_kde_kwin_fake_input_interface.name))
        fake = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
}
void globalRemove(void*, wl_registry*, uint32_t)
{
}
const wl_registry_listener kListener = {global, globalRemove};

uint32_t nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint32_t(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

int code(const std::string& name)
{
    static const std::map<std::string, int> named = {
        {"alt", KEY_LEFTALT},  {"shift", KEY_LEFTSHIFT}, {"ctrl", KEY_LEFTCTRL},      {"space", KEY_SPACE},
        {"return", KEY_ENTER}, {"escape", KEY_ESC},      {"backspace", KEY_BACKSPACE}};
    if (auto it = named.find(name); it != named.end())
        return it->second;
    if (name.size() == 1) {
        static const char* rows[] = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
        static const int starts[] = {KEY_1, KEY_Q, KEY_A, KEY_Z};
        for (int r = 0; r < 4; ++r) {
            if (const char* at = std::strchr(rows[r], name[0]))
                return starts[r] + int(at - rows[r]);
        }
    }
    std::fprintf(stderr, "wayland_keys: unknown key %s\n", name.c_str());
    std::exit(2);
}

void key(wl_display* display, int evdev, bool down)
{
    if (keyboard) {
        xkb_state_update_key(state, evdev + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_key(keyboard, nowMs(), evdev, down ? 1 : 0);
        zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED), 0);
    } else {
        org_kde_kwin_fake_input_keyboard_key(fake, evdev, down ? 1 : 0);
    }
    wl_display_roundtrip(display);
}

void pause(int ms)
{
    usleep(useconds_t(ms) * 1000);
}

} // namespace

int main(int argc, char** argv)
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "wayland_keys: no Wayland display\n");
        return 2;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kListener, nullptr);
    wl_display_roundtrip(display);
    if (vkManager && seat) {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_keymap* keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
        state = xkb_state_new(keymap);
        char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        const size_t size = std::strlen(text) + 1;
        const int fd = memfd_create("keymap", MFD_CLOEXEC);
        if (fd < 0 || write(fd, text, size) != ssize_t(size))
            return 2;
        keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(vkManager, seat);
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
        close(fd);
        std::free(text);
    } else if (fake) {
        org_kde_kwin_fake_input_authenticate(fake, "tolvane tests", "drive the application under test");
    } else {
        std::fprintf(stderr,
                     "wayland_keys: the compositor offers neither a virtual keyboard nor fake input\n");
        return 2;
    }
    wl_display_roundtrip(display);

    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const size_t colon = step.find(':');
        const std::string verb = step.substr(0, colon),
                          arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (verb == "down" || verb == "up") {
            key(display, code(arg), verb == "down");
        } else if (verb == "tap") {
            key(display, code(arg), true);
            key(display, code(arg), false);
        } else if (verb == "stamp") {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            std::printf("%lld\n", (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
            std::fflush(stdout);
        } else if (verb == "sleep") {
            pause(std::atoi(arg.c_str()));
        } else if (verb == "type") {
            for (char c : arg) {
                const bool upper = std::isupper(static_cast<unsigned char>(c));
                const int k = c == ' ' ? KEY_SPACE : code(std::string(1, char(std::tolower(c))));
                if (upper)
                    key(display, KEY_LEFTSHIFT, true);
                key(display, k, true);
                key(display, k, false);
                if (upper)
                    key(display, KEY_LEFTSHIFT, false);
                pause(10);
            }
        } else {
            std::fprintf(stderr, "wayland_keys: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    if (keyboard)
        zwp_virtual_keyboard_v1_destroy(keyboard);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
