// SPDX-License-Identifier: MIT
#pragma once

// Visible texts name keys the way this desktop does. The product's texts are written with
// the compact modifier symbols; every text that names a key goes through platformKeys()
// before it is shown, so "release ⌥Space to send" reads "release Alt+Space to send" and
// "(⌥⇧Space)" reads "(Alt+Shift+Space)". Only the modifier symbols change:
//   ⌥ -> "Alt+", ⌘ -> "Ctrl+", ⇧ -> "Shift+", ⌃ -> "Ctrl+".
// Other characters, the return symbol ⏎ included, stay as written.

#include <QString>

namespace KeyNames {

QString platformKeys(const QString& text);

} // namespace KeyNames
