// SPDX-License-Identifier: MIT
#include "shell/tray_icon.h"

#include "ui/vornik_mark.h"

#include <QPainter>

namespace TrayIcon {

QImage image(int pixels, Theme::Appearance appearance)
{
    QImage img(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    // A small inset keeps the round caps inside the square.
    const qreal inset = pixels / 16.0;
    const QColor color =
        appearance == Theme::Appearance::Dark ? QColor(0xF5, 0xF5, 0xF5) : QColor(0x1F, 0x1F, 0x1F);
    VornikMark::paint(painter, QPointF(inset, inset), pixels - 2 * inset, color);
    return img;
}

QIcon icon()
{
    QIcon result;
    for (int px : {16, 22, 24, 32, 48, 64})
        result.addPixmap(QPixmap::fromImage(image(px, Theme::appearance())));
    return result;
}

} // namespace TrayIcon
