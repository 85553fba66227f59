// SPDX-License-Identifier: MIT
#include "panel/check_box.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace PanelParts {

CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent)
{
    setCursor(Qt::PointingHandCursor);
}

QSize CheckBox::sizeHint() const
{
    const QFontMetrics fm(font());
    return QSize(kBox + kGap + fm.horizontalAdvance(text()) + 1, std::max(kBox, fm.height()));
}

void CheckBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0.5, (height() - kBox) / 2.0 + 0.5, kBox - 1, kBox - 1);
    const QPainterPath path = Theme::continuousRoundedRect(box, 3);
    if (isChecked()) {
        p.fillPath(path, Theme::primary());
        QPen tick(Theme::primaryForeground(), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(tick);
        const qreal x = box.left(), y = box.top(), w = box.width();
        p.drawPolyline(QPolygonF({QPointF(x + w * 0.24, y + w * 0.52), QPointF(x + w * 0.43, y + w * 0.71),
                                  QPointF(x + w * 0.77, y + w * 0.30)}));
    } else {
        p.fillPath(path, Theme::card());
        QColor edge = Theme::mutedForeground();
        edge.setAlphaF(0.7f);
        p.strokePath(path, QPen(edge, 1.0));
    }
    p.setPen(Theme::mutedForeground());
    p.setFont(font());
    p.drawText(QRectF(kBox + kGap, 0, width() - kBox - kGap, height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());
}

} // namespace PanelParts
