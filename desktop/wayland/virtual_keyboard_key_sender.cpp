// SPDX-License-Identifier: MIT
#include "desktop/wayland/virtual_keyboard_key_sender.h"
#include "desktop/wayland/wayland_log.h"

#include "desktop/wayland/evdev_stroke.h"
#include "desktop/wayland/wayland_connection.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr uint32_t kKeymapFormatXkbV1 = 1;
constexpr uint32_t kKeyReleased = 0;
constexpr uint32_t kKeyPressed = 1;

uint32_t nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint32_t(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// The keymap as a sealed memory file for the compositor to map; -1 on failure.
int keymapFile(const char* text, size_t size)
{
    const int fd = memfd_create("tolvane-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, text + written, size - written);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        written += size_t(n);
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return fd;
}

xkb_mod_mask_t maskOf(xkb_keymap* keymap, const char* name)
{
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
    return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t(1) << index;
}

} // namespace

std::shared_ptr<VirtualKeyboardKeySender>
VirtualKeyboardKeySender::create(std::shared_ptr<WaylandConnection> connection)
{
    if (!connection || !connection->virtualKeyboardManager() || !connection->seat())
        return nullptr;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context)
        return nullptr;
    // The system's default layout (XKB_DEFAULT_* or the built-in "us").
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    if (!keymap)
        return nullptr;
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const int fd = text ? keymapFile(text, std::strlen(text) + 1) : -1;
    const size_t size = text ? std::strlen(text) + 1 : 0;
    std::free(text);
    if (fd < 0) {
        xkb_keymap_unref(keymap);
        return nullptr;
    }
    zwp_virtual_keyboard_v1* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
        connection->virtualKeyboardManager(), connection->seat());
    zwp_virtual_keyboard_v1_keymap(keyboard, kKeymapFormatXkbV1, fd, uint32_t(size));
    close(fd);
    // A compositor that refuses us closes the connection with an "unauthorized" error.
    if (!connection->roundtrip()) {
        qCWarning(lcWayland) << "the compositor refused a virtual keyboard";
        xkb_keymap_unref(keymap);
        return nullptr;
    }
    return std::shared_ptr<VirtualKeyboardKeySender>(
        new VirtualKeyboardKeySender(std::move(connection), keyboard, keymap));
}

VirtualKeyboardKeySender::VirtualKeyboardKeySender(std::shared_ptr<WaylandConnection> connection,
                                                   zwp_virtual_keyboard_v1* keyboard, xkb_keymap* keymap)
    : m_connection(std::move(connection)), m_keyboard(keyboard), m_keymap(keymap)
{
}

VirtualKeyboardKeySender::~VirtualKeyboardKeySender()
{
    if (m_connection->isAlive()) {
        zwp_virtual_keyboard_v1_destroy(m_keyboard);
        m_connection->flush();
    }
    xkb_keymap_unref(m_keymap);
}

void VirtualKeyboardKeySender::key(quint32 code, bool down)
{
    zwp_virtual_keyboard_v1_key(m_keyboard, nowMs(), code, down ? kKeyPressed : kKeyReleased);
}

void VirtualKeyboardKeySender::send(quint16 keyCode, quint64 flags)
{
    const quint32 code = EvdevStroke::code(keyCode);
    if (code == 0 || !m_connection->isAlive())
        return;
    // Command is Control here, as on X11.
    struct Modifier {
        bool on;
        quint32 key;
        xkb_mod_mask_t mask;
    };
    const Modifier modifiers[] = {
        {bool(flags & (KeyFlag::kCommand | KeyFlag::kControl)), KEY_LEFTCTRL,
         maskOf(m_keymap, XKB_MOD_NAME_CTRL)},
        {bool(flags & KeyFlag::kShift), KEY_LEFTSHIFT, maskOf(m_keymap, XKB_MOD_NAME_SHIFT)},
        {bool(flags & KeyFlag::kOption), KEY_LEFTALT, maskOf(m_keymap, XKB_MOD_NAME_ALT)},
    };
    // The compositor takes the modifier state from the modifiers request alone; the
    // modifier keys go along for applications that watch the keys themselves.
    xkb_mod_mask_t mask = 0;
    for (const Modifier& m : modifiers) {
        if (!m.on)
            continue;
        key(m.key, true);
        mask |= m.mask;
    }
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, mask, 0, 0, 0);
    key(code, true);
    key(code, false);
    for (const Modifier& m : modifiers) {
        if (m.on)
            key(m.key, false);
    }
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, 0, 0, 0, 0);
    m_connection->flush();
}
