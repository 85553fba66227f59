// SPDX-License-Identifier: MIT
#pragma once

// The shared visual vocabulary of every view: a palette of named colours that follow the
// desktop's light or dark appearance, one spring animation, and helpers to paint shapes.
//
// Colours are looked up at paint time (Theme::card() etc. return the value for the
// appearance in force right now), so a widget that paints from them and repaints on
// Theme::monitor()->changed() follows the desktop live without being reopened.

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QObject>
#include <QPainterPath>
#include <QRectF>

#include <optional>

#include <QDBusMessage>
class QVariantAnimation;
class QWidget;

namespace Theme {

enum class Appearance { Light, Dark };

enum class Role {
    Card,              // panel background, outline button background
    Muted,             // reply and answer boxes, pressed outline button
    MutedForeground,   // secondary texts
    Foreground,        // main texts, logo mark, outline button labels
    Border,            // panel outline, field outlines, outline button edge
    Primary,           // primary button fill, switch tint
    PrimaryForeground, // primary button label
    Destructive,       // error text, warning icons, destructive outline label
};

// The fixed value of a role in one appearance.
QColor color(Role role, Appearance appearance);
// The value of a role in the appearance in force now.
QColor color(Role role);

inline QColor card()
{
    return color(Role::Card);
}
inline QColor muted()
{
    return color(Role::Muted);
}
inline QColor mutedForeground()
{
    return color(Role::MutedForeground);
}
inline QColor foreground()
{
    return color(Role::Foreground);
}
inline QColor border()
{
    return color(Role::Border);
}
inline QColor primary()
{
    return color(Role::Primary);
}
inline QColor primaryForeground()
{
    return color(Role::PrimaryForeground);
}
inline QColor destructive()
{
    return color(Role::Destructive);
}

// The appearance in force: an override if one is set, else what the monitor last saw.
Appearance appearance();
inline bool isDark()
{
    return appearance() == Appearance::Dark;
}

// Follows the desktop's appearance. The source is the desktop portal's
// org.freedesktop.appearance color-scheme (1 = prefer dark), read at start and followed
// through SettingChanged; without a portal, the lightness of the application palette's
// window colour (followed through palette changes). On every change of the effective
// appearance it emits changed() and repaints every widget of the application.
class AppearanceMonitor : public QObject {
    Q_OBJECT
public:
    Appearance appearance() const;
    // True once the portal answered with a color-scheme value.
    bool portalSeen() const { return m_portalScheme.has_value(); }

    // Forces one appearance (screenshots, tests); std::nullopt follows the desktop again.
    void setOverride(std::optional<Appearance> appearance);

signals:
    void changed(Theme::Appearance appearance);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onPortalSettingChanged(const QDBusMessage& message);

private:
    friend AppearanceMonitor* monitor();
    AppearanceMonitor();
    void connectPortal();
    void applyPortalValue(const QVariant& value);
    void reevaluate();
    Appearance paletteAppearance() const;

    std::optional<Appearance> m_override;
    std::optional<uint> m_portalScheme;
    Appearance m_last = Appearance::Light;
};

// The process-wide monitor, created on first use (needs a QGuiApplication).
AppearanceMonitor* monitor();

// The damped spring every animation uses: response 0.4 s, damping fraction 0.88, no blend.
struct Spring {
    double response = 0.4;
    double dampingFraction = 0.88;
    double blendDuration = 0.0;

    // Progress of a unit step at time t seconds (0 at t = 0, tends to 1, may overshoot
    // slightly since the spring is under-damped).
    double value(double seconds) const;
    // Time after which the remaining motion is below one thousandth of the step.
    double settlingSeconds() const;
};

const Spring& spring();
// The spring as an easing curve over settlingMs(); set both on a QVariantAnimation or a
// QPropertyAnimation with animateWithSpring().
QEasingCurve springEasing();
int springDurationMs();
void animateWithSpring(QVariantAnimation* animation);

// System font family at a pixel size (design points are device-independent pixels).
QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal);

// A rounded rectangle whose corners blend into the edges more gradually than a circular
// arc (the "continuous" corner look). The corner reaches into each edge by about 1.28 x
// radius, clamped to the rectangle.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);

} // namespace Theme
