// SPDX-License-Identifier: MIT
#include "panel/fade_effect.h"

#include <QPainter>

#include <algorithm>

namespace PanelParts {

void FadeEffect::setProgress(qreal visible)
{
    m_visible = visible;
    update();
}

void FadeEffect::draw(QPainter* painter)
{
    painter->save();
    painter->setOpacity(std::clamp(m_visible, 0.0, 1.0));
    painter->translate(0, (1.0 - m_visible) * kOffset);
    drawSource(painter);
    painter->restore();
}

QRectF FadeEffect::boundingRectFor(const QRectF& rect) const
{
    return rect.adjusted(0, 0, 0, kOffset + 1);
}

} // namespace PanelParts
