// SPDX-License-Identifier: MIT
#pragma once

// The two button looks of the interface. A StyledButton is an ordinary QPushButton (text,
// icon, clicked(), shortcuts, enabled state all work as usual) that paints itself in one
// of the styles: font 13 px medium, 30 px high, width following the label, radius-8
// continuous corners, and a pressed look reached with the theme's spring.
//
// Neither style draws a disabled look; a view that wants a disabled button dimmed sets
// setContentOpacity() itself.

#include <QPushButton>

class QVariantAnimation;

// Filled with Theme::primary, label in Theme::primaryForeground, 14 px side margins.
// Pressed: opacity 0.85, scale 0.96 about the centre.
struct PrimaryButtonStyle {};

// Theme::card fill (Theme::muted while pressed) inside a 1 px Theme::border edge, label in
// Theme::foreground (Theme::destructive when destructive), 12 px side margins.
// Pressed: scale 0.96 about the centre.
struct OutlineButtonStyle {
    bool destructive = false;
};

class StyledButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int kHeight = 30;
    static constexpr int kFontPixels = 13;
    static constexpr int kPrimaryMargin = 14;
    static constexpr int kOutlineMargin = 12;
    static constexpr qreal kRadius = 8.0;
    static constexpr qreal kPressedScale = 0.96;
    static constexpr qreal kPrimaryPressedOpacity = 0.85;
    static constexpr int kIconSpacing = 6;

    StyledButton(PrimaryButtonStyle style, const QString& text, QWidget* parent = nullptr);
    StyledButton(OutlineButtonStyle style, const QString& text, QWidget* parent = nullptr);

    void setButtonStyle(PrimaryButtonStyle style);
    void setButtonStyle(OutlineButtonStyle style);
    bool isPrimaryStyle() const { return m_primary; }
    bool isDestructive() const { return m_destructive; }

    // Opacity applied to the whole button on top of the style's own (for example 0.4 for
    // a send button that is disabled).
    void setContentOpacity(qreal opacity);
    qreal contentOpacity() const { return m_contentOpacity; }

    // 0 when released, 1 when fully pressed; animated with the spring in between.
    qreal pressProgress() const { return m_press; }
    // What the style paints right now, derived from pressProgress().
    qreal currentScale() const;
    qreal currentOpacity() const;
    QColor currentFill() const;
    QColor currentLabelColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void init();
    void animatePress(bool down);

    bool m_primary = true;
    bool m_destructive = false;
    qreal m_contentOpacity = 1.0;
    qreal m_press = 0.0;
    QVariantAnimation* m_animation = nullptr;
};
