// SPDX-License-Identifier: MIT
#include "panel/spinner.h"

#include "ui/theme.h"

#include <QPainter>

#include <cmath>

namespace PanelParts {

Spinner::Spinner(QWidget* parent) : QWidget(parent)
{
    setFixedSize(kSize, kSize);
    m_timer.setInterval(kStepMs);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % 12;
        update();
    });
}

void Spinner::showEvent(QShowEvent*)
{
    m_timer.start();
}

void Spinner::hideEvent(QHideEvent*)
{
    m_timer.stop();
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    const qreal outer = kSize / 2.0 - 0.5;
    const qreal inner = outer * 0.45;
    for (int i = 0; i < 12; ++i) {
        QColor col = Theme::mutedForeground();
        col.setAlphaF(
            float(0.15 + 0.85 * ((12 + m_step - i) % 12 == 0 ? 1.0 : (11 - (12 + m_step - i) % 12) / 11.0)));
        p.setPen(QPen(col, 1.4, Qt::SolidLine, Qt::RoundCap));
        const qreal a = i * M_PI / 6.0;
        p.drawLine(c + QPointF(std::sin(a) * inner, -std::cos(a) * inner),
                   c + QPointF(std::sin(a) * outer, -std::cos(a) * outer));
    }
}

} // namespace PanelParts
