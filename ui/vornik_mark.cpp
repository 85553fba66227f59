// SPDX-License-Identifier: MIT
#include "ui/vornik_mark.h"

#include "ui/theme.h"

#include <QPainter>

#include <cmath>

VornikMark::VornikMark(qreal size, QWidget* parent) : QWidget(parent), m_size(size)
{
    const int px = int(std::ceil(size));
    setFixedSize(px, px);
    setAttribute(Qt::WA_TranslucentBackground);
}

QSize VornikMark::sizeHint() const
{
    const int px = int(std::ceil(m_size));
    return {px, px};
}

QPainterPath VornikMark::path(qreal size)
{
    const qreal s = size / kUnits;
    auto pt = [s](qreal x, qreal y) { return QPointF(x * s, y * s); };
    QPainterPath p;
    // Speech-bubble outline, open at the lower right.
    p.moveTo(pt(23.6, 14.4));
    p.cubicTo(pt(23.6, 8.8), pt(19.8, 5), pt(14.2, 5));
    p.cubicTo(pt(8.6, 5), pt(4.8, 8.8), pt(4.8, 14.4));
    p.cubicTo(pt(4.8, 20), pt(8.6, 23.8), pt(14.2, 23.8));
    p.lineTo(pt(18.3, 23.8));
    // Arrow shaft and head, pointing to the lower right.
    p.moveTo(pt(17.7, 17.7));
    p.lineTo(pt(26.8, 26.8));
    p.moveTo(pt(21.6, 26.8));
    p.lineTo(pt(26.8, 26.8));
    p.lineTo(pt(26.8, 21.6));
    return p;
}

qreal VornikMark::lineWidth(qreal size)
{
    return kStrokeUnits * size / kUnits;
}

void VornikMark::paint(QPainter& painter, QPointF topLeft, qreal size, const QColor& color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, lineWidth(size), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.translate(topLeft);
    painter.drawPath(path(size));
    painter.restore();
}

void VornikMark::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paint(p, QPointF(0, 0), m_size, Theme::foreground());
}
