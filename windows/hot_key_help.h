// SPDX-License-Identifier: MIT
#pragma once

#include "windows/home_model.h"
#include "windows/hot_key_setting.h"

// How the global hot key reaches us on this desktop, which decides what the home window
// says about it.
enum class HotKeyRoute {
    KeyGrab,           // X11: our own key grab
    KdeShortcuts,      // KDE's global shortcuts (kglobalaccel)
    CompositorBinding, // sway and other wlroots compositors: bindsym lines run tolvane
    GnomeShortcut,     // GNOME without a shortcuts portal (43-47): a custom shortcut, tap only
    PortalConfirm,     // the shortcuts portal waits for the user to confirm our shortcuts
    Portal,            // the desktop's GlobalShortcuts portal (GNOME 48): tap and hold
};

// What the desktop says about our keys, where it keeps them itself.
struct DesktopHotKeys {
    // Our GNOME custom shortcut's binding as GNOME keeps it ("<Control><Alt>space"), empty
    // while there is none.
    QString gnomeBinding;
    // The shortcuts portal's description of the ask shortcut's keys ("Press
    // <Control><Alt>space" on GNOME 48), empty until it gave one.
    QString portalTrigger;
    bool gnome = false; // a GNOME session
};

// The hot-key row's words for `route` (nothing to add for X11 and for KDE when it works).
HomeModel::HotKeyHelp hotKeyHelp(HotKeyRoute route, bool registered, const HotKeyCombination& keys,
                                 const DesktopHotKeys& desktop = {});

// The keys a shortcuts portal's trigger description names: GNOME's accelerator ("Press
// <Control><Alt>space", in any language) or words joined by "+" ("Ctrl+Alt+Space").
// Absent where it names none a hot key of ours can have.
std::optional<HotKeyCombination> portalTriggerCombination(const QString& description);

// A GNOME (GTK) accelerator as a combination: "<Control><Alt>space" is Ctrl+Alt+Space.
// Absent for keys and modifiers a hot key cannot have.
std::optional<HotKeyCombination> gnomeCombination(const QString& accelerator);

// The combination in sway's words: "Mod1+space", "Ctrl+Mod1+k".
QString swayCombination(const HotKeyCombination& keys);
