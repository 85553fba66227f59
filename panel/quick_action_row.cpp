// SPDX-License-Identifier: MIT
#include "panel/quick_action_row.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace PanelParts {

QuickActionChip::QuickActionChip(const QString& text, QWidget* parent) : QAbstractButton(parent)
{
    setText(text);
    setFont(Theme::font(kPixels));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(text);
}

QSize QuickActionChip::sizeHint() const
{
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + 2 * kPadding, kHeight};
}

void QuickActionChip::enterEvent(QEnterEvent* event)
{
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void QuickActionChip::leaveEvent(QEvent* event)
{
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void QuickActionChip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath path = Theme::continuousRoundedRect(r, kRadius);
    if (m_hover || isDown())
        p.fillPath(path, Theme::muted());
    p.strokePath(path, QPen(Theme::border(), 1.0));
    // The number, up to the first blank, dimmed; the name in the foreground colour.
    const qsizetype split = text().indexOf(QLatin1Char(' '));
    const QString number = split > 0 ? text().left(split) : QString();
    const QString name = split > 0 ? text().mid(split) : text();
    const QFontMetrics fm(font());
    const int y = (height() - fm.height()) / 2 + fm.ascent();
    p.setFont(font());
    p.setPen(Theme::mutedForeground());
    p.drawText(kPadding, y, number);
    p.setPen(Theme::foreground());
    p.drawText(kPadding + fm.horizontalAdvance(number), y, name);
}

QuickActionRow::QuickActionRow(QWidget* parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void QuickActionRow::setActions(const QStringList& texts)
{
    if (texts == m_texts)
        return;
    m_texts = texts;
    qDeleteAll(m_chips);
    m_chips.clear();
    for (qsizetype i = 0; i < texts.size(); ++i) {
        auto* chip = new QuickActionChip(texts.at(i), this);
        const int index = int(i);
        connect(chip, &QAbstractButton::clicked, this, [this, index] { emit triggered(index); });
        chip->show();
        m_chips.append(chip);
    }
    place(width(), true);
    updateGeometry();
}

int QuickActionRow::place(int width, bool move) const
{
    int x = 0;
    int y = 0;
    int lineHeight = 0;
    for (QuickActionChip* chip : m_chips) {
        const QSize size = chip->sizeHint().boundedTo(QSize(std::max(width, 1), QWIDGETSIZE_MAX));
        if (x > 0 && x + size.width() > width) {
            x = 0;
            y += lineHeight + kSpacing;
            lineHeight = 0;
        }
        if (move)
            chip->setGeometry(QRect(QPoint(x, y), size));
        x += size.width() + kSpacing;
        lineHeight = std::max(lineHeight, size.height());
    }
    return m_chips.isEmpty() ? 0 : y + lineHeight;
}

int QuickActionRow::heightForWidth(int width) const
{
    return place(width, false);
}

QSize QuickActionRow::sizeHint() const
{
    return {width() > 0 ? width() : 388, heightForWidth(width() > 0 ? width() : 388)};
}

void QuickActionRow::resizeEvent(QResizeEvent*)
{
    place(width(), true);
}

} // namespace PanelParts
