// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <optional>

// Starting Tolvane with the desktop session: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/tolvane.desktop (~/.config/autostart by default).
namespace Autostart {

// Where the entry lives.
QString entryPath();
// True when our entry exists and is not disabled (Hidden=true turns an entry off).
bool isEnabled();
// Writes or removes the entry. Returns the error text when the file could not be written.
std::optional<QString> setEnabled(bool enabled);
// The entry's contents: starts the installed `tolvane` with no arguments.
QString entryContents();

} // namespace Autostart
