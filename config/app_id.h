// SPDX-License-Identifier: MIT
#pragma once

// The application's reverse-DNS id: the name of its desktop entry (without ".desktop")
// and of its AppStream metainfo, the id it gives the desktop portals and Qt's desktop
// file name. Desktops file permissions (a restore token, global shortcuts) under it, and
// GNOME 48's shortcuts portal takes shortcuts only from a program with such an id.
// cmake/Packaging.cmake installs the files under the same name (TOLVANE_APP_ID).
inline constexpr char kAppId[] = "org.tolvane.Tolvane";
// The desktop entry's name before the id: autostart entries and links that name it keep
// working.
inline constexpr char kLegacyDesktopEntry[] = "tolvane.desktop";
