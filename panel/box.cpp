// SPDX-License-Identifier: MIT
#include "panel/box.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace PanelParts {

Box::Box(qreal radius, bool outline, QWidget* parent) : QWidget(parent), m_radius(radius), m_outline(outline)
{
}

void Box::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_outline) {
        const QPainterPath path =
            Theme::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius);
        p.strokePath(path, QPen(Theme::border(), 1.0));
    } else {
        p.fillPath(Theme::continuousRoundedRect(QRectF(rect()), m_radius), Theme::muted());
    }
}

} // namespace PanelParts
