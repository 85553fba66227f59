// SPDX-License-Identifier: MIT
#pragma once

#include "ui/theme.h"

#include <QIcon>
#include <QImage>

// The tray icon: the logo mark, dark on light desktops and light on dark ones.
namespace TrayIcon {

// One rendering of the mark at `pixels` square for an appearance.
QImage image(int pixels, Theme::Appearance appearance);
// The icon for the appearance in force, in the sizes trays ask for.
QIcon icon();

} // namespace TrayIcon
