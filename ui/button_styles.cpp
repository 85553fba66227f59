// SPDX-License-Identifier: MIT
#include "ui/button_styles.h"

#include "ui/theme.h"

#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace {

QColor mix(const QColor& a, const QColor& b, qreal t)
{
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(
        float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
        float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

} // namespace

StyledButton::StyledButton(PrimaryButtonStyle style, const QString& text, QWidget* parent)
    : QPushButton(text, parent)
{
    init();
    setButtonStyle(style);
}

StyledButton::StyledButton(OutlineButtonStyle style, const QString& text, QWidget* parent)
    : QPushButton(text, parent)
{
    init();
    setButtonStyle(style);
}

void StyledButton::init()
{
    setFont(Theme::font(kFontPixels, QFont::Medium));
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);

    m_animation = new QVariantAnimation(this);
    Theme::animateWithSpring(m_animation);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_press = v.toReal();
        update();
    });
    connect(this, &QAbstractButton::pressed, this, [this] { animatePress(true); });
    connect(this, &QAbstractButton::released, this, [this] { animatePress(false); });
}

void StyledButton::setButtonStyle(PrimaryButtonStyle)
{
    m_primary = true;
    m_destructive = false;
    updateGeometry();
    update();
}

void StyledButton::setButtonStyle(OutlineButtonStyle style)
{
    m_primary = false;
    m_destructive = style.destructive;
    updateGeometry();
    update();
}

void StyledButton::setContentOpacity(qreal opacity)
{
    if (qFuzzyCompare(m_contentOpacity, opacity))
        return;
    m_contentOpacity = opacity;
    update();
}

void StyledButton::animatePress(bool down)
{
    m_animation->stop();
    m_animation->setStartValue(m_press);
    m_animation->setEndValue(down ? 1.0 : 0.0);
    m_animation->start();
}

qreal StyledButton::currentScale() const
{
    return 1.0 + (kPressedScale - 1.0) * m_press;
}

qreal StyledButton::currentOpacity() const
{
    const qreal own = m_primary ? 1.0 + (kPrimaryPressedOpacity - 1.0) * m_press : 1.0;
    return std::clamp(own, 0.0, 1.0) * m_contentOpacity;
}

QColor StyledButton::currentFill() const
{
    if (m_primary)
        return Theme::primary();
    return mix(Theme::card(), Theme::muted(), m_press);
}

QColor StyledButton::currentLabelColor() const
{
    if (m_primary)
        return Theme::primaryForeground();
    return m_destructive ? Theme::destructive() : Theme::foreground();
}

QSize StyledButton::sizeHint() const
{
    const QFontMetricsF fm(font());
    qreal w = fm.horizontalAdvance(text());
    if (!icon().isNull())
        w += iconSize().width() + (text().isEmpty() ? 0 : kIconSpacing);
    const int margin = m_primary ? kPrimaryMargin : kOutlineMargin;
    return QSize(int(std::ceil(w)) + 2 * margin, kHeight);
}

QSize StyledButton::minimumSizeHint() const
{
    return sizeHint();
}

void StyledButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(currentOpacity());

    const QRectF r = QRectF(rect());
    const QPointF c = r.center();
    const qreal s = currentScale();
    p.translate(c);
    p.scale(s, s);
    p.translate(-c);

    const QRectF shape = m_primary ? r : r.adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath path = Theme::continuousRoundedRect(shape, kRadius);
    p.fillPath(path, currentFill());
    if (!m_primary) {
        QPen pen(Theme::border(), 1.0);
        p.strokePath(path, pen);
    }

    const QColor label = currentLabelColor();
    const QFontMetricsF fm(font());
    const qreal textW = fm.horizontalAdvance(text());
    const bool hasIcon = !icon().isNull();
    const QSize is = iconSize();
    const qreal contentW = textW + (hasIcon ? is.width() + (text().isEmpty() ? 0 : kIconSpacing) : 0);
    qreal x = r.left() + (r.width() - contentW) / 2.0;
    if (hasIcon) {
        // Icons take the label's colour, like a template image.
        const qreal dpr = devicePixelRatioF();
        QPixmap pm = icon().pixmap(is, dpr);
        QPixmap tinted(pm.size());
        tinted.setDevicePixelRatio(pm.devicePixelRatio());
        tinted.fill(Qt::transparent);
        {
            QPainter tp(&tinted);
            tp.drawPixmap(0, 0, pm);
            tp.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tp.fillRect(tinted.rect(), label);
        }
        p.drawPixmap(QPointF(x, r.top() + (r.height() - is.height()) / 2.0), tinted);
        x += is.width() + kIconSpacing;
    }
    p.setFont(font());
    p.setPen(label);
    p.drawText(QRectF(x, r.top(), textW + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}
