// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <optional>

// Starting Tolvane with the desktop session: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/org.tolvane.Tolvane.desktop (~/.config/autostart by default).
// An entry of an older version under the old name (tolvane.desktop) counts as ours.
namespace Autostart {

// Where the entry lives, and where older versions put it.
QString entryPath();
QString legacyEntryPath();
// True when our entry (or an older one) exists and is not disabled (Hidden=true turns an
// entry off).
bool isEnabled();
// Writes or removes the entry (an older one goes either way, so the session does not start
// Tolvane twice). Returns the error text when the file could not be written.
std::optional<QString> setEnabled(bool enabled);
// The entry's contents: starts `command` with no arguments.
QString entryContents(const QString& command);
// The Exec line's command for the program at `program`: "tolvane" when that is what
// `onPath` (the `tolvane` found on PATH, empty when none) runs, else the program's
// absolute path (a build run from its source tree), quoted as desktop entries quote.
QString command(const QString& program, const QString& onPath);
// command() for this process.
QString commandOfThisProgram();

} // namespace Autostart
