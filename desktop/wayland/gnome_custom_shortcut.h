// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// GNOME custom keyboard shortcuts, stored the way Settings › Keyboard › Custom Shortcuts
// stores them: entries of our own under the media-keys plugin's custom-keybindings, each
// with a name, a command and a binding. GNOME tells a shortcut's command nothing of the
// key's release, so ours run `tolvane --panel` and `tolvane --reply` (tap only). Written
// and read with the `gsettings` tool (fixed arguments; the command is our own
// executable's path).
namespace GnomeCustomShortcut {

inline constexpr const char* kPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/tolvane/";
inline constexpr const char* kReplyPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/tolvane-reply/";
// Alt+Space is GNOME's window menu; Ctrl+Alt+Space (and with Shift) are free by default.
inline constexpr const char* kDefaultBinding = "<Control><Alt>space";
inline constexpr const char* kDefaultReplyBinding = "<Control><Shift><Alt>space";

struct Entry {
    QString path;
    QString name;
    QString command;
    QString binding;
};

// The list with `path` added once (GVariant text of an array of strings, as gsettings
// prints and reads it: "@as []", "['/a/', '/b/']").
QString withPath(const QString& list, const QString& path);

// Writes the entries and lists each once; returns an error message, or nullopt when all
// were stored. `gsettings` names the program (tests give their own).
std::optional<QString> add(const QList<Entry>& entries,
                           const QString& gsettings = QStringLiteral("gsettings"));

// The binding of our entry at `path` as GNOME keeps it ("<Control><Alt>space"); empty
// when the entry is not listed, has none, or GNOME's settings cannot be read.
QString binding(const QString& path, const QString& gsettings = QStringLiteral("gsettings"));

// The bindings GNOME's window manager keeps for `action` of org.gnome.desktop.wm.keybindings,
// as it keeps them: "activate-window-menu" is ["<Alt>space"] unless the user changed it.
// Empty when there are none or GNOME's settings cannot be read.
QStringList windowManagerBindings(const QString& action,
                                  const QString& gsettings = QStringLiteral("gsettings"));

} // namespace GnomeCustomShortcut
