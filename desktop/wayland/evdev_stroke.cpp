// SPDX-License-Identifier: MIT
#include "desktop/wayland/evdev_stroke.h"

#include "desktop/key_sender.h"

#include <linux/input-event-codes.h>

namespace EvdevStroke {

quint32 code(quint16 keyCode)
{
    switch (keyCode) {
    case KeyCode::kA: return KEY_A;
    case KeyCode::kC: return KEY_C;
    case KeyCode::kV: return KEY_V;
    case KeyCode::kX: return KEY_X;
    case KeyCode::kZ: return KEY_Z;
    case KeyCode::kReturn: return KEY_ENTER;
    case KeyCode::kTab: return KEY_TAB;
    case KeyCode::kSpace: return KEY_SPACE;
    case KeyCode::kDelete: return KEY_BACKSPACE;
    case KeyCode::kEscape: return KEY_ESC;
    case KeyCode::kLeftArrow: return KEY_LEFT;
    case KeyCode::kRightArrow: return KEY_RIGHT;
    case KeyCode::kDownArrow: return KEY_DOWN;
    case KeyCode::kUpArrow: return KEY_UP;
    default: return 0;
    }
}

std::vector<Key> keys(quint16 keyCode, quint64 flags)
{
    const quint32 key = code(keyCode);
    if (key == 0)
        return {};
    std::vector<quint32> modifiers;
    if (flags & (KeyFlag::kCommand | KeyFlag::kControl))
        modifiers.push_back(KEY_LEFTCTRL);
    if (flags & KeyFlag::kShift)
        modifiers.push_back(KEY_LEFTSHIFT);
    if (flags & KeyFlag::kOption)
        modifiers.push_back(KEY_LEFTALT);
    std::vector<Key> out;
    for (const quint32 m : modifiers)
        out.push_back({m, true});
    out.push_back({key, true});
    out.push_back({key, false});
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        out.push_back({*it, false});
    return out;
}

} // namespace EvdevStroke
