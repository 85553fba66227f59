// SPDX-License-Identifier: MIT
#pragma once

#include <QGraphicsEffect>

namespace PanelParts {

// Fades the answer box and shifts it down by up to kOffset px.
class FadeEffect : public QGraphicsEffect {
public:
    static constexpr int kOffset = 4;

    explicit FadeEffect(QObject* parent) : QGraphicsEffect(parent) {}
    void setProgress(qreal visible);

protected:
    void draw(QPainter* painter) override;
    QRectF boundingRectFor(const QRectF& rect) const override;

private:
    qreal m_visible = 1.0;
};

} // namespace PanelParts
