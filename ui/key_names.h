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

// The names of the hot keys the user chose ("Ctrl+Alt+K", "Ctrl+Alt+Shift+K"): from then on
// platformKeys() writes "⌥Space" and "⌥⇧Space" with them. Empty names restore the
// defaults. Set by the hot-key setting (windows/hot_key_setting.h); main thread only.
void setHotKeyNames(const QString& ask, const QString& reply);

} // namespace KeyNames
