// SPDX-License-Identifier: MIT
#pragma once

// The two small symbols of the interface: a clipboard ("doc.on.clipboard": a document
// over a clipboard) and a cross ("xmark"). Taken from the desktop's icon theme when it has
// fitting ones (edit-paste, window-close) and drawn here otherwise; either way painted as
// a one-colour template in the colour asked for.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace ThemeIcons {

enum class Symbol { Clipboard, Cross };

// Whether the desktop's icon theme supplies the symbol.
bool fromDesktopTheme(Symbol symbol);

// The symbol in a square of pixelSize device-independent pixels, in one colour.
QPixmap pixmap(Symbol symbol, int pixelSize, const QColor& color, qreal devicePixelRatio = 1.0);

// The same as a QIcon (for a button that tints its icon itself, the colour is irrelevant).
QIcon icon(Symbol symbol, int pixelSize, const QColor& color = Qt::black);

} // namespace ThemeIcons
