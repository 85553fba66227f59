// SPDX-License-Identifier: MIT
#include "ui/theme_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace ThemeIcons {

namespace {

// The desktop theme's icon for a symbol: its one-colour ("symbolic") variant when it has
// one, since a full-colour icon recoloured into one colour loses its drawing.
QIcon themeIcon(Symbol symbol)
{
    const QString base =
        symbol == Symbol::Clipboard ? QStringLiteral("edit-paste") : QStringLiteral("window-close");
    const QString symbolic = base + QStringLiteral("-symbolic");
    if (QIcon::hasThemeIcon(symbolic))
        return QIcon::fromTheme(symbolic);
    return QIcon::fromTheme(base);
}

void drawClipboard(QPainter& p, qreal s)
{
    // Clipboard board at the back, a document with text lines overlapping its lower right.
    const qreal w = std::max(1.0, s / 12.0);
    QPen pen(Qt::black, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF board(s * 0.12, s * 0.14, s * 0.56, s * 0.74);
    p.drawRoundedRect(board, s * 0.08, s * 0.08);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(s * 0.26, s * 0.06, s * 0.28, s * 0.14), s * 0.04, s * 0.04);
    // The document hides the board behind it.
    const QRectF doc(s * 0.40, s * 0.36, s * 0.50, s * 0.58);
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.fillRect(doc.adjusted(-w, -w, w, w), Qt::transparent);
    p.restore();
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(doc, s * 0.06, s * 0.06);
    for (int i = 0; i < 3; ++i) {
        const qreal y = doc.top() + doc.height() * (0.28 + 0.22 * i);
        p.drawLine(QPointF(doc.left() + doc.width() * 0.24, y),
                   QPointF(doc.right() - doc.width() * (i == 2 ? 0.40 : 0.24), y));
    }
}

void drawCross(QPainter& p, qreal s)
{
    const qreal w = std::max(1.0, s / 9.0);
    QPen pen(Qt::black, w, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    const qreal a = s * 0.22, b = s * 0.78;
    p.drawLine(QPointF(a, a), QPointF(b, b));
    p.drawLine(QPointF(b, a), QPointF(a, b));
}

} // namespace

bool fromDesktopTheme(Symbol symbol)
{
    return !themeIcon(symbol).isNull();
}

QPixmap pixmap(Symbol symbol, int pixelSize, const QColor& color, qreal devicePixelRatio)
{
    const int device = std::max(1, int(std::ceil(pixelSize * devicePixelRatio)));
    QPixmap out(device, device);
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QIcon themed = themeIcon(symbol);
        if (!themed.isNull()) {
            const QPixmap src = themed.pixmap(QSize(device, device));
            p.drawPixmap(QRect(0, 0, device, device), src);
        } else if (symbol == Symbol::Clipboard) {
            drawClipboard(p, device);
        } else {
            drawCross(p, device);
        }
        // Recolour whatever was drawn, keeping only its shape.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(out.rect(), color);
    }
    out.setDevicePixelRatio(devicePixelRatio);
    return out;
}

QIcon icon(Symbol symbol, int pixelSize, const QColor& color)
{
    QIcon i;
    i.addPixmap(pixmap(symbol, pixelSize, color, 1.0));
    i.addPixmap(pixmap(symbol, pixelSize, color, 2.0));
    return i;
}

} // namespace ThemeIcons
