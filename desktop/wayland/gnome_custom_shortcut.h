// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Adds (or updates) a GNOME custom keyboard shortcut, the way Settings › Keyboard › Custom
// Shortcuts stores one: an entry of our own under the media-keys plugin's
// custom-keybindings, with a name, a command and a binding. GNOME has no way to tell
// apps about key releases here, so the shortcut runs `tolvane --panel` (tap only).
// Written with the `gsettings` tool (fixed arguments; the command is our own executable's
// path).
namespace GnomeCustomShortcut {

inline constexpr const char* kPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/tolvane/";
// Alt+Space is GNOME's window menu; Ctrl+Alt+Space is free by default.
inline constexpr const char* kDefaultBinding = "<Control><Alt>space";

// The list with `path` added once (GVariant text of an array of strings, as gsettings
// prints and reads it: "@as []", "['/a/', '/b/']").
QString withPath(const QString& list, const QString& path);

// Writes the shortcut; returns an error message, or nullopt when it was stored.
// `gsettings` names the program (tests give their own).
std::optional<QString> add(const QString& command,
                           const QString& binding = QString::fromLatin1(kDefaultBinding),
                           const QString& gsettings = QStringLiteral("gsettings"));

} // namespace GnomeCustomShortcut
