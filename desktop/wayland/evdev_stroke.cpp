// SPDX-License-Identifier: MIT
#include "desktop/wayland/evdev_stroke.h"

#include "desktop/key_sender.h"

#include <linux/input-event-codes.h>

#include <utility>

namespace EvdevStroke {

quint32 code(quint16 keyCode)
{
    // The letters by their macOS virtual key codes (ANSI layout), as the key tables name them.
    static constexpr std::pair<quint16, quint32> kLetters[] = {
        {0, KEY_A},  {1, KEY_S},  {2, KEY_D},  {3, KEY_F},  {4, KEY_H},  {5, KEY_G},  {6, KEY_Z},
        {7, KEY_X},  {8, KEY_C},  {9, KEY_V},  {11, KEY_B}, {12, KEY_Q}, {13, KEY_W}, {14, KEY_E},
        {15, KEY_R}, {16, KEY_Y}, {17, KEY_T}, {31, KEY_O}, {32, KEY_U}, {34, KEY_I}, {35, KEY_P},
        {37, KEY_L}, {38, KEY_J}, {40, KEY_K}, {45, KEY_N}, {46, KEY_M},
    };
    for (const auto& [mac, evdev] : kLetters) {
        if (mac == keyCode)
            return evdev;
    }
    switch (keyCode) {
    case KeyCode::kInsert: return KEY_INSERT;
    case KeyCode::kHome: return KEY_HOME;
    case KeyCode::kForwardDelete: return KEY_DELETE;
    case KeyCode::kEnd: return KEY_END;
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
