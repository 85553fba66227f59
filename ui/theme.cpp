// SPDX-License-Identifier: MIT
#include "ui/theme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QVariantAnimation>
#include <QWidget>

#include <array>
#include <cmath>

namespace Theme {

namespace {

constexpr auto kPortalService = "org.freedesktop.portal.Desktop";
constexpr auto kPortalPath = "/org/freedesktop/portal/desktop";
constexpr auto kPortalSettings = "org.freedesktop.portal.Settings";
constexpr auto kAppearanceNamespace = "org.freedesktop.appearance";
constexpr auto kColorSchemeKey = "color-scheme";
constexpr uint kPortalPreferDark = 1;

// Palette windows darker than this lightness (0-255) count as dark.
constexpr int kDarkLightnessThreshold = 128;

struct Pair {
    QColor light;
    QColor dark;
};

QColor grey(int v, qreal alpha = 1.0)
{
    QColor c = QColor::fromRgb(v, v, v);
    c.setAlphaF(float(alpha));
    return c;
}

// Built once for the life of the process, one pair per role.
const std::array<Pair, 8>& palette()
{
    static const std::array<Pair, 8> table = {{
        {grey(255), grey(23)},                                         // card
        {grey(245), grey(38)},                                         // muted
        {grey(115), grey(161)},                                        // mutedForeground
        {grey(10), grey(250)},                                         // foreground
        {grey(229), grey(255, 0.1)},                                   // border
        {grey(10), grey(250)},                                         // primary
        {grey(250), grey(10)},                                         // primaryForeground
        {QColor::fromRgb(231, 0, 11), QColor::fromRgb(255, 100, 103)}, // destructive
    }};
    return table;
}

QVariant unwrapVariant(QVariant v)
{
    // Settings.Read wraps the value in one more variant than the signal does.
    for (int i = 0;
         i < 4 && v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++i)
        v = qvariant_cast<QDBusVariant>(v).variant();
    return v;
}

} // namespace

QColor color(Role role, Appearance appearance)
{
    const Pair& p = palette()[static_cast<std::size_t>(role)];
    return appearance == Appearance::Dark ? p.dark : p.light;
}

QColor color(Role role)
{
    return color(role, Theme::appearance());
}

Appearance appearance()
{
    if (!QGuiApplication::instance())
        return Appearance::Light;
    return monitor()->appearance();
}

// ---------------------------------------------------------------------------------------

AppearanceMonitor* monitor()
{
    static AppearanceMonitor* instance = nullptr;
    if (!instance) {
        instance = new AppearanceMonitor();
        instance->setParent(QCoreApplication::instance());
        // Let the next monitor() after the application object is gone build a new one.
        QObject::connect(instance, &QObject::destroyed, [] { instance = nullptr; });
    }
    return instance;
}

AppearanceMonitor::AppearanceMonitor()
{
    if (auto* app = QCoreApplication::instance())
        app->installEventFilter(this);
    m_last = paletteAppearance();
    connectPortal();
}

Appearance AppearanceMonitor::appearance() const
{
    if (m_override)
        return *m_override;
    if (m_portalScheme)
        return *m_portalScheme == kPortalPreferDark ? Appearance::Dark : Appearance::Light;
    return paletteAppearance();
}

void AppearanceMonitor::setOverride(std::optional<Appearance> appearance)
{
    m_override = appearance;
    reevaluate();
}

Appearance AppearanceMonitor::paletteAppearance() const
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return Appearance::Light;
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < kDarkLightnessThreshold ? Appearance::Dark : Appearance::Light;
}

void AppearanceMonitor::connectPortal()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                QString::fromLatin1(kPortalSettings), QStringLiteral("SettingChanged"), this,
                SLOT(onPortalSettingChanged(QDBusMessage)));

    QDBusMessage read =
        QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                       QString::fromLatin1(kPortalSettings), QStringLiteral("Read"));
    read << QString::fromLatin1(kAppearanceNamespace) << QString::fromLatin1(kColorSchemeKey);
    // Asynchronous, so a missing or slow portal never holds up the first paint.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return; // no portal, or it lacks the key: keep following the palette
        applyPortalValue(reply.arguments().constFirst());
    });
}

void AppearanceMonitor::onPortalSettingChanged(const QDBusMessage& message)
{
    // SettingChanged(s namespace, s key, v value)
    const QVariantList args = message.arguments();
    if (args.size() < 3)
        return;
    if (args[0].toString() == QLatin1String(kAppearanceNamespace) &&
        args[1].toString() == QLatin1String(kColorSchemeKey))
        applyPortalValue(args[2]);
}

void AppearanceMonitor::applyPortalValue(const QVariant& value)
{
    const QVariant v = unwrapVariant(value);
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    if (!ok)
        return;
    m_portalScheme = scheme;
    reevaluate();
}

bool AppearanceMonitor::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
        reevaluate();
    return QObject::eventFilter(watched, event);
}

void AppearanceMonitor::reevaluate()
{
    const Appearance now = appearance();
    if (now == m_last)
        return;
    m_last = now;
    emit changed(now);
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        for (QWidget* w : QApplication::topLevelWidgets())
            w->update();
        for (QWidget* w : QApplication::allWidgets())
            w->update();
    }
}

// ---------------------------------------------------------------------------------------

double Spring::value(double t) const
{
    if (t <= 0)
        return 0;
    // Response is the period of the undamped oscillation.
    const double omega0 = 2.0 * M_PI / response;
    const double zeta = dampingFraction;
    if (zeta >= 1.0) {
        const double e = std::exp(-omega0 * t);
        return 1.0 - e * (1.0 + omega0 * t);
    }
    const double omegaD = omega0 * std::sqrt(1.0 - zeta * zeta);
    const double decay = std::exp(-zeta * omega0 * t);
    return 1.0 - decay * (std::cos(omegaD * t) + (zeta * omega0 / omegaD) * std::sin(omegaD * t));
}

double Spring::settlingSeconds() const
{
    const double omega0 = 2.0 * M_PI / response;
    return std::log(1000.0) / (std::min(dampingFraction, 1.0) * omega0);
}

const Spring& spring()
{
    static const Spring s;
    return s;
}

namespace {
qreal springCurve(qreal progress)
{
    if (progress >= 1.0)
        return 1.0;
    return spring().value(progress * spring().settlingSeconds());
}
} // namespace

QEasingCurve springEasing()
{
    QEasingCurve curve;
    curve.setCustomType(&springCurve);
    return curve;
}

int springDurationMs()
{
    return int(std::lround(spring().settlingSeconds() * 1000.0));
}

void animateWithSpring(QVariantAnimation* animation)
{
    animation->setEasingCurve(springEasing());
    animation->setDuration(springDurationMs());
}

// ---------------------------------------------------------------------------------------

QFont font(qreal pixelSize, QFont::Weight weight)
{
    QFont f = QGuiApplication::instance() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont) : QFont();
    f.setPixelSize(int(std::lround(pixelSize)));
    f.setWeight(weight);
    return f;
}

QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius)
{
    QPainterPath path;
    if (rect.isEmpty())
        return path;
    // How far the curve reaches along each edge, and where its control points sit, both
    // as multiples of the radius. A circular corner would be 1.0 and 0.448; reaching
    // further with the controls closer to the corner gives the gradual, squircle-like
    // blend into the straight edge.
    constexpr qreal kReach = 1.28;
    constexpr qreal kControl = 0.34;
    const qreal maxReach = std::min(rect.width(), rect.height()) / 2.0;
    const qreal reach = std::min(radius * kReach, maxReach);
    const qreal control = reach * (kControl / kReach);

    const qreal l = rect.left(), t = rect.top(), r = rect.right(), b = rect.bottom();
    path.moveTo(l + reach, t);
    path.lineTo(r - reach, t);
    path.cubicTo(r - control, t, r, t + control, r, t + reach);
    path.lineTo(r, b - reach);
    path.cubicTo(r, b - control, r - control, b, r - reach, b);
    path.lineTo(l + reach, b);
    path.cubicTo(l + control, b, l, b - control, l, b - reach);
    path.lineTo(l, t + reach);
    path.cubicTo(l, t + control, l + control, t, l + reach, t);
    path.closeSubpath();
    return path;
}

} // namespace Theme
