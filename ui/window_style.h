// SPDX-License-Identifier: MIT
#pragma once

// Colours and text styles shared by the home, sign-in and pairing windows. A window's
// content calls install() once; labels and fields take a text role with setTextRole().
// Every palette is rebuilt from the theme whenever the appearance changes, so the
// windows follow the desktop's light or dark look while open.

#include "ui/theme.h"

#include <QFont>

class QWidget;

namespace WindowStyle {

// Text sizes of the windows, in device-independent pixels.
inline constexpr qreal kBodyPixels = 13;
inline constexpr qreal kCalloutPixels = 12;
inline constexpr qreal kCaptionPixels = 11;
inline constexpr qreal kTitle2Pixels = 17;

QFont body();
QFont callout();
QFont caption();
// Fixed-pitch system font at a pixel size.
QFont monospace(qreal pixelSize, QFont::Weight weight = QFont::Normal);

// Gives `root` the window palette of the theme (card background, foreground text, border
// edges) and keeps it, and every text role below it, in step with the appearance.
void install(QWidget* root);

// Draws the widget's text in a theme colour (re-applied on appearance changes).
void setTextRole(QWidget* widget, Theme::Role role);

// Sizes `view` to what its layout asks for now and once more after pending layout
// requests (texts that appeared or wrapped) have been processed.
void fitToContent(QWidget* view);

// Re-applies the theme to `root` and everything below it (install() does this on every
// appearance change).
void reapply(QWidget* root);

} // namespace WindowStyle
