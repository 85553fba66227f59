// SPDX-License-Identifier: MIT
// Palette values per appearance, following the desktop portal and the palette, the
// spring, the two button styles, the logo mark, icons and key names.

#include "ui/button_styles.h"
#include "ui/key_names.h"
#include "ui/theme.h"
#include "ui/theme_icons.h"
#include "ui/vornik_mark.h"

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using Theme::Appearance;
using Theme::Role;

Q_DECLARE_METATYPE(Theme::Role)
Q_DECLARE_METATYPE(Theme::Appearance)

namespace {

// A stand-in for the desktop portal's Settings interface on a private session bus.
class FakePortalSettings : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit FakePortalSettings(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    uint scheme = 1;

public slots:
    QDBusVariant Read(const QString& ns, const QString& key)
    {
        Q_UNUSED(ns);
        Q_UNUSED(key);
        // The portal answers with a variant inside a variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }
signals:
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);
};

// Counts its paints, to see that an appearance change reaches widgets already shown.
class PaintCounter : public QWidget {
public:
    int paints = 0;
    QColor lastCard;

protected:
    void paintEvent(QPaintEvent*) override
    {
        ++paints;
        lastCard = Theme::card();
    }
};

QImage render(QWidget& w)
{
    QImage img(w.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

QColor blendOver(const QColor& top, const QColor& under)
{
    const qreal a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + under.redF() * (1 - a)),
                            float(top.greenF() * a + under.greenF() * (1 - a)),
                            float(top.blueF() * a + under.blueF() * (1 - a)));
}

bool near(const QColor& a, const QColor& b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
        std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class TestTheme : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { Theme::monitor()->setOverride(std::nullopt); }

    void paletteValues_data();
    void paletteValues();
    void overrideSwitchesEveryColourAndRepaints();
    void followsApplicationPaletteWithoutPortal();
    void followsPortalColorScheme();

    void springSettlesWithSmallOvershoot();

    void buttonGeometry_data();
    void buttonGeometry();
    void pressedOutlineInDark();
    void pressedPrimaryLook();
    void noDisabledLookOfItsOwn();

    void markStrokeWidth_data();
    void markStrokeWidth();
    void markPaintsForegroundAlongThePath();

    void iconsAreOneColour_data();
    void iconsAreOneColour();

    void platformKeyNames_data();
    void platformKeyNames();
};

void TestTheme::paletteValues_data()
{
    QTest::addColumn<Role>("role");
    QTest::addColumn<QString>("light");
    QTest::addColumn<QString>("dark");
    QTest::addColumn<int>("darkAlpha");
    QTest::newRow("card") << Role::Card << "#ffffff"
                          << "#171717" << 255;
    QTest::newRow("muted") << Role::Muted << "#f5f5f5"
                           << "#262626" << 255;
    QTest::newRow("mutedForeground") << Role::MutedForeground << "#737373"
                                     << "#a1a1a1" << 255;
    QTest::newRow("foreground") << Role::Foreground << "#0a0a0a"
                                << "#fafafa" << 255;
    QTest::newRow("border") << Role::Border << "#e5e5e5"
                            << "#ffffff" << 26;
    QTest::newRow("primary") << Role::Primary << "#0a0a0a"
                             << "#fafafa" << 255;
    QTest::newRow("primaryForeground") << Role::PrimaryForeground << "#fafafa"
                                       << "#0a0a0a" << 255;
    QTest::newRow("destructive") << Role::Destructive << "#e7000b"
                                 << "#ff6467" << 255;
}

void TestTheme::paletteValues()
{
    QFETCH(Role, role);
    QFETCH(QString, light);
    QFETCH(QString, dark);
    QFETCH(int, darkAlpha);
    const QColor l = Theme::color(role, Appearance::Light);
    const QColor d = Theme::color(role, Appearance::Dark);
    QCOMPARE(l.name(), light);
    QCOMPARE(l.alpha(), 255);
    QCOMPARE(d.name(), dark);
    QCOMPARE(d.alpha(), darkAlpha);
}

void TestTheme::overrideSwitchesEveryColourAndRepaints()
{
    PaintCounter w;
    w.resize(20, 20);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    Theme::monitor()->setOverride(Appearance::Light);
    QCoreApplication::processEvents();
    QCOMPARE(Theme::card().name(), QStringLiteral("#ffffff"));

    QSignalSpy spy(Theme::monitor(), &Theme::AppearanceMonitor::changed);
    const int before = w.paints;
    Theme::monitor()->setOverride(Appearance::Dark);
    QCOMPARE(spy.count(), 1);
    QTRY_VERIFY(w.paints > before);
    QCOMPARE(w.lastCard.name(), QStringLiteral("#171717"));
    QCOMPARE(Theme::foreground().name(), QStringLiteral("#fafafa"));

    // Setting the same appearance again is not a change.
    Theme::monitor()->setOverride(Appearance::Dark);
    QCOMPARE(spy.count(), 1);
}

void TestTheme::followsApplicationPaletteWithoutPortal()
{
    if (Theme::monitor()->portalSeen())
        QSKIP("a desktop portal answers on this bus; the palette is not consulted");
    const QPalette original = QApplication::palette();
    QSignalSpy spy(Theme::monitor(), &Theme::AppearanceMonitor::changed);

    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    QApplication::setPalette(dark);
    QTRY_COMPARE(Theme::appearance(), Appearance::Dark);
    QCOMPARE(Theme::muted().name(), QStringLiteral("#262626"));

    QPalette light = original;
    light.setColor(QPalette::Window, QColor(240, 240, 240));
    QApplication::setPalette(light);
    QTRY_COMPARE(Theme::appearance(), Appearance::Light);
    QCOMPARE(spy.count(), 2);
    QApplication::setPalette(original);
}

void TestTheme::followsPortalColorScheme()
{
    // Runs under its own dbus-run-session (see CMakeLists.txt); skipped without a bus.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || qEnvironmentVariableIsEmpty("TOLVANE_TEST_PRIVATE_BUS"))
        QSKIP("needs a private session bus");

    // The stand-in portal speaks on a connection of its own, as a separate process would.
    QDBusConnection portalBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"));
    QVERIFY(portalBus.isConnected());
    QObject root;
    auto* settings = new FakePortalSettings(&root);
    settings->scheme = 1;
    QVERIFY(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &root));
    QVERIFY(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    // A monitor made before the portal existed would not have asked it; this test binary
    // runs this function alone, so the monitor is created here.
    QTRY_VERIFY(Theme::monitor()->portalSeen());
    QCOMPARE(Theme::appearance(), Appearance::Dark);

    QSignalSpy spy(Theme::monitor(), &Theme::AppearanceMonitor::changed);
    emit settings->SettingChanged(QStringLiteral("org.freedesktop.appearance"),
                                  QStringLiteral("color-scheme"), QDBusVariant(uint(2)));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(Theme::appearance(), Appearance::Light);

    // Other keys and namespaces are ignored.
    emit settings->SettingChanged(QStringLiteral("org.freedesktop.appearance"),
                                  QStringLiteral("accent-color"), QDBusVariant(uint(1)));
    emit settings->SettingChanged(QStringLiteral("org.gnome.desktop.interface"),
                                  QStringLiteral("color-scheme"), QDBusVariant(uint(1)));
    emit settings->SettingChanged(QStringLiteral("org.freedesktop.appearance"),
                                  QStringLiteral("color-scheme"), QDBusVariant(uint(1)));
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(Theme::appearance(), Appearance::Dark);
    portalBus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

void TestTheme::springSettlesWithSmallOvershoot()
{
    const Theme::Spring& s = Theme::spring();
    QCOMPARE(s.response, 0.4);
    QCOMPARE(s.dampingFraction, 0.88);
    QCOMPARE(s.blendDuration, 0.0);
    QCOMPARE(s.value(0), 0.0);
    double peak = 0;
    for (double t = 0; t <= 2.0; t += 0.001)
        peak = std::max(peak, s.value(t));
    // Damping 0.88 overshoots by about 0.3 %.
    QVERIFY(peak > 1.0);
    QVERIFY(peak < 1.01);
    QVERIFY(std::abs(s.value(s.settlingSeconds()) - 1.0) < 0.002);
    // Half of the way is covered in roughly the first seventh of a second.
    QVERIFY(s.value(0.1) > 0.3);
    QVERIFY(s.value(0.1) < 0.8);

    const QEasingCurve curve = Theme::springEasing();
    QCOMPARE(curve.valueForProgress(0.0), 0.0);
    QCOMPARE(curve.valueForProgress(1.0), 1.0);
    QVERIFY(Theme::springDurationMs() > 300 && Theme::springDurationMs() < 800);
}

void TestTheme::buttonGeometry_data()
{
    QTest::addColumn<bool>("primary");
    QTest::addColumn<int>("margin");
    QTest::newRow("primary") << true << 14;
    QTest::newRow("outline") << false << 12;
}

void TestTheme::buttonGeometry()
{
    QFETCH(bool, primary);
    QFETCH(int, margin);
    const QString label = QStringLiteral("Insert ⏎");
    std::unique_ptr<StyledButton> b;
    if (primary)
        b = std::make_unique<StyledButton>(PrimaryButtonStyle{}, label);
    else
        b = std::make_unique<StyledButton>(OutlineButtonStyle{}, label);
    QCOMPARE(b->font().pixelSize(), 13);
    QCOMPARE(b->font().weight(), QFont::Medium);
    QCOMPARE(b->sizeHint().height(), 30);
    const int text = int(std::ceil(QFontMetricsF(b->font()).horizontalAdvance(label)));
    QCOMPARE(b->sizeHint().width(), text + 2 * margin);
}

void TestTheme::pressedOutlineInDark()
{
    Theme::monitor()->setOverride(Appearance::Dark);
    StyledButton b(OutlineButtonStyle{}, QStringLiteral("Copy"));
    b.resize(b.sizeHint());
    b.show();
    QVERIFY(QTest::qWaitForWindowExposed(&b));
    QCOMPARE(b.currentFill().name(), QStringLiteral("#171717"));

    QTest::mousePress(&b, Qt::LeftButton, {}, b.rect().center());
    QTRY_COMPARE(b.pressProgress(), 1.0);
    QCOMPARE(b.currentScale(), 0.96);
    QCOMPARE(b.currentOpacity(), 1.0);
    QCOMPARE(b.currentFill().name(), QStringLiteral("#262626"));

    // Drawn as in a panel, over the card colour.
    QImage img(b.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Theme::card());
    b.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    const int midY = b.height() / 2;
    const QColor inside = img.pixelColor(6, midY - 8);
    QVERIFY2(near(inside, QColor("#262626")), qPrintable(inside.name()));
    // The 96 % scale moves the left edge in by 2 % of the width; the brightest pixel there
    // is the white border at 10 % over the fill (about #3c3c3c), much darker than white.
    int brightest = 0;
    for (int x = 0; x < 5; ++x)
        brightest = std::max(brightest, img.pixelColor(x, midY).red());
    // Antialiasing spreads the 1 px line over two pixels, so allow for half its strength.
    const int expected = blendOver(QColor(255, 255, 255, 26), QColor("#262626")).red();
    QVERIFY2(brightest > inside.red() + 5 && brightest <= expected + 4,
             qPrintable(QString::number(brightest)));
    // Outside the scaled shape only the background shows.
    QVERIFY(near(img.pixelColor(0, midY), QColor("#171717")));

    QTest::mouseRelease(&b, Qt::LeftButton, {}, b.rect().center());
    QTRY_COMPARE(b.pressProgress(), 0.0);
    QCOMPARE(b.currentScale(), 1.0);
}

void TestTheme::pressedPrimaryLook()
{
    StyledButton b(PrimaryButtonStyle{}, QStringLiteral("Ask ⏎"));
    b.resize(b.sizeHint());
    b.show();
    QVERIFY(QTest::qWaitForWindowExposed(&b));
    QSignalSpy clicked(&b, &QAbstractButton::clicked);
    QTest::mousePress(&b, Qt::LeftButton, {}, b.rect().center());
    // The spring moves through the pressed state rather than jumping to it.
    QTest::qWait(30);
    QVERIFY(b.pressProgress() > 0.0 && b.pressProgress() < 1.0);
    QTRY_COMPARE(b.pressProgress(), 1.0);
    QCOMPARE(b.currentOpacity(), 0.85);
    QCOMPARE(b.currentScale(), 0.96);
    QCOMPARE(b.currentFill(), Theme::primary());
    QTest::mouseRelease(&b, Qt::LeftButton, {}, b.rect().center());
    QCOMPARE(clicked.count(), 1);
}

void TestTheme::noDisabledLookOfItsOwn()
{
    StyledButton b(OutlineButtonStyle{true}, QStringLiteral("Sign out"));
    b.resize(b.sizeHint());
    QCOMPARE(b.currentLabelColor(), Theme::destructive());
    const QImage enabled = render(b);
    b.setEnabled(false);
    QCOMPARE(render(b), enabled);
    b.setContentOpacity(0.4);
    QVERIFY(render(b) != enabled);
}

void TestTheme::markStrokeWidth_data()
{
    QTest::addColumn<qreal>("size");
    QTest::addColumn<qreal>("width");
    QTest::newRow("panel 16") << 16.0 << 1.175;
    QTest::newRow("window 30") << 30.0 << 2.203125;
}

void TestTheme::markStrokeWidth()
{
    QFETCH(qreal, size);
    QFETCH(qreal, width);
    QCOMPARE(VornikMark::lineWidth(size), width);
    const QRectF bounds = VornikMark::path(size).boundingRect();
    QCOMPARE(bounds.left(), 4.8 * size / 32);
    QCOMPARE(bounds.top(), 5.0 * size / 32);
    QCOMPARE(bounds.right(), 26.8 * size / 32);
    QCOMPARE(bounds.bottom(), 26.8 * size / 32);
    VornikMark mark(size);
    QCOMPARE(mark.size(), QSize(int(std::ceil(size)), int(std::ceil(size))));
}

void TestTheme::markPaintsForegroundAlongThePath()
{
    for (Appearance a : {Appearance::Light, Appearance::Dark}) {
        Theme::monitor()->setOverride(a);
        VornikMark mark(32);
        const QImage img = render(mark);
        const QColor fg = Theme::color(Role::Foreground, a);
        // On the arrow shaft and on the bubble's left side; nothing in the bubble's middle.
        QVERIFY(near(img.pixelColor(22, 22), fg));
        QVERIFY(near(img.pixelColor(5, 14), fg));
        QCOMPARE(img.pixelColor(14, 14).alpha(), 0);
        QCOMPARE(img.pixelColor(30, 2).alpha(), 0);
    }
}

void TestTheme::iconsAreOneColour_data()
{
    QTest::addColumn<QString>("iconTheme");
    QTest::newRow("drawn here") << QString();
    QTest::newRow("desktop theme") << QStringLiteral("Adwaita");
}

void TestTheme::iconsAreOneColour()
{
    QFETCH(QString, iconTheme);
    const QStringList paths = QIcon::themeSearchPaths();
    const QString name = QIcon::themeName();
    auto restore = qScopeGuard([&] {
        QIcon::setThemeSearchPaths(paths);
        QIcon::setThemeName(name);
    });
    if (iconTheme.isEmpty()) {
        QIcon::setThemeName(QString());
    } else {
        if (!QFile::exists(QStringLiteral("/usr/share/icons/") + iconTheme + QStringLiteral("/index.theme")))
            QSKIP("icon theme not installed");
        QIcon::setThemeSearchPaths({QStringLiteral("/usr/share/icons")});
        QIcon::setThemeName(iconTheme);
    }
    for (auto symbol : {ThemeIcons::Symbol::Clipboard, ThemeIcons::Symbol::Cross})
        QCOMPARE(ThemeIcons::fromDesktopTheme(symbol), !iconTheme.isEmpty());
    for (auto symbol : {ThemeIcons::Symbol::Clipboard, ThemeIcons::Symbol::Cross}) {
        const QColor colour("#a1a1a1");
        const QImage img = ThemeIcons::pixmap(symbol, 11, colour).toImage();
        QCOMPARE(img.size(), QSize(11, 11));
        int opaque = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                if (c.alpha() > 200) {
                    ++opaque;
                    QVERIFY(near(c, colour));
                }
            }
        QVERIFY2(opaque > 5, "the symbol is visible");
        // A line drawing, not a filled silhouette: part of the square stays clear.
        QVERIFY2(opaque < img.width() * img.height() / 2, "the symbol keeps its shape");
    }
}

void TestTheme::platformKeyNames_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("hint") << QString::fromUtf8("Listening… release ⌥Space to send")
                          << QString::fromUtf8("Listening… release Alt+Space to send");
    QTest::newRow("two modifiers") << QString::fromUtf8("as the message to reply to (⌥⇧Space)")
                                   << QString::fromUtf8("as the message to reply to (Alt+Shift+Space)");
    QTest::newRow("command minus") << QString::fromUtf8("Make it shorter (⌘−)")
                                   << QString::fromUtf8("Make it shorter (Ctrl+−)");
    QTest::newRow("command equals") << QString::fromUtf8("Make it longer (⌘=)")
                                    << QString::fromUtf8("Make it longer (Ctrl+=)");
    QTest::newRow("return symbol stays") << QString::fromUtf8("Ask ⏎") << QString::fromUtf8("Ask ⏎");
    QTest::newRow("no keys") << QStringLiteral("Tolvane") << QStringLiteral("Tolvane");
}

void TestTheme::platformKeyNames()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(KeyNames::platformKeys(text), expected);
}

QTEST_MAIN(TestTheme)
#include "test_theme.moc"
