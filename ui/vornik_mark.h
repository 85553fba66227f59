// SPDX-License-Identifier: MIT
#pragma once

// The logo: an open speech-bubble outline with an arrow to the lower right, drawn from a
// 32 x 32 unit path scaled to the requested size and stroked in Theme::foreground.

#include <QColor>
#include <QPainterPath>
#include <QWidget>

class QPainter;

class VornikMark : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kUnits = 32.0;
    static constexpr qreal kStrokeUnits = 2.35;

    explicit VornikMark(qreal size, QWidget* parent = nullptr);

    qreal markSize() const { return m_size; }
    QSize sizeHint() const override;

    // The path in a size x size square with its origin at (0, 0).
    static QPainterPath path(qreal size);
    // Stroke width at a size: 2.35 x size / 32.
    static qreal lineWidth(qreal size);
    // Strokes the mark into the square at topLeft (for icons drawn outside a widget).
    static void paint(QPainter& painter, QPointF topLeft, qreal size, const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_size;
};
