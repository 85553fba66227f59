// SPDX-License-Identifier: MIT
#include "windows/hot_key_help.h"

QString swayCombination(const HotKeyCombination& keys)
{
    QString out;
    if (keys.modifiers & (HotKeyPlatform::kControlKey | HotKeyPlatform::kCmdKey))
        out += QLatin1String("Ctrl+");
    if (keys.modifiers & HotKeyPlatform::kOptionKey)
        out += QLatin1String("Mod1+");
    if (keys.modifiers & HotKeyPlatform::kShiftKey)
        out += QLatin1String("Shift+");
    // sway takes XKB key names: "space", "k", "F5".
    QString key = HotKeyCombination::keyName(keys.keyCode);
    if (key.size() == 1 || key == QLatin1String("Space"))
        key = key.toLower();
    return out + key;
}

HomeModel::HotKeyHelp hotKeyHelp(HotKeyRoute route, bool registered, const HotKeyCombination& keys)
{
    switch (route) {
    case HotKeyRoute::KeyGrab: return {};
    case HotKeyRoute::KdeShortcuts:
        if (registered)
            return {};
        return {QStringLiteral("Taken by another KDE shortcut (KRunner uses %1) \u2014 change it here or in "
                               "System Settings")
                    .arg(keys.text()),
                {},
                {}};
    case HotKeyRoute::CompositorBinding: {
        const QString combination = swayCombination(keys);
        return {QStringLiteral("Bound in sway's configuration (the two lines below)"),
                QStringLiteral("For sway, add to ~/.config/sway/config and reload:\n"
                               "bindsym --no-repeat %1 exec tolvane --hotkey-down\n"
                               "bindsym --release %1 exec tolvane --hotkey-up")
                    .arg(combination),
                {}};
    }
    case HotKeyRoute::GnomeShortcut:
        return {QStringLiteral("Tap only on this desktop: hold to talk is not available"),
                QStringLiteral("On GNOME, \u201CAdd shortcut\u201D makes Ctrl+Alt+Space run tolvane --panel "
                               "(Alt+Space is GNOME's window menu). Change it under Settings \u203A Keyboard "
                               "\u203A Custom Shortcuts."),
                QStringLiteral("Add shortcut\u2026")};
    }
    return {};
}
