// SPDX-License-Identifier: MIT
#include "ui/window_style.h"

#include <QFontDatabase>
#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWidget>

namespace WindowStyle {

namespace {

constexpr const char* kRoleProperty = "tolvaneTextRole";

QPalette windowPalette()
{
    QPalette p;
    const QColor card = Theme::card();
    const QColor fg = Theme::foreground();
    const QColor secondary = Theme::mutedForeground();
    // An opaque version of the border for the palette's edge roles.
    QColor edge = Theme::border();
    if (edge.alphaF() < 1.0) {
        const qreal a = edge.alphaF();
        edge = QColor::fromRgbF(float(card.redF() * (1 - a) + edge.redF() * a),
                                float(card.greenF() * (1 - a) + edge.greenF() * a),
                                float(card.blueF() * (1 - a) + edge.blueF() * a));
    }
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, card);
        p.setColor(group, QPalette::WindowText, fg);
        p.setColor(group, QPalette::Base, card);
        p.setColor(group, QPalette::AlternateBase, Theme::muted());
        p.setColor(group, QPalette::Text, fg);
        p.setColor(group, QPalette::Button, card);
        p.setColor(group, QPalette::ButtonText, fg);
        p.setColor(group, QPalette::PlaceholderText, secondary);
        p.setColor(group, QPalette::Highlight, Theme::primary());
        p.setColor(group, QPalette::HighlightedText, Theme::primaryForeground());
        p.setColor(group, QPalette::Mid, edge);
        p.setColor(group, QPalette::Dark, edge);
        p.setColor(group, QPalette::Light, card);
        p.setColor(group, QPalette::Midlight, Theme::muted());
        p.setColor(group, QPalette::Shadow, edge);
        p.setColor(group, QPalette::ToolTipBase, Theme::muted());
        p.setColor(group, QPalette::ToolTipText, fg);
    }
    p.setColor(QPalette::Disabled, QPalette::Window, card);
    p.setColor(QPalette::Disabled, QPalette::Base, card);
    p.setColor(QPalette::Disabled, QPalette::Button, card);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, secondary);
    p.setColor(QPalette::Disabled, QPalette::PlaceholderText, secondary);
    return p;
}

void applyRole(QWidget* w)
{
    const QVariant v = w->property(kRoleProperty);
    if (!v.isValid())
        return;
    const QColor c = Theme::color(Theme::Role(v.toInt()));
    // Only these roles are set, so every other role still follows the window.
    QPalette p;
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::WindowText, c);
        p.setColor(group, QPalette::Text, c);
    }
    w->setPalette(p);
}

} // namespace

QFont body()
{
    return Theme::font(kBodyPixels);
}
QFont callout()
{
    return Theme::font(kCalloutPixels);
}
QFont caption()
{
    return Theme::font(kCaptionPixels);
}

QFont monospace(qreal pixelSize, QFont::Weight weight)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(int(pixelSize + 0.5));
    f.setWeight(weight);
    return f;
}

void reapply(QWidget* root)
{
    root->setPalette(windowPalette());
    root->setAutoFillBackground(true);
    applyRole(root);
    for (QWidget* w : root->findChildren<QWidget*>())
        applyRole(w);
    root->update();
}

void fitToContent(QWidget* view)
{
    view->adjustSize();
    constexpr const char* kPending = "tolvaneFitPending";
    if (view->property(kPending).toBool())
        return;
    view->setProperty(kPending, true);
    QPointer<QWidget> guard(view);
    QTimer::singleShot(0, view, [guard] {
        if (!guard)
            return;
        guard->setProperty(kPending, false);
        guard->adjustSize();
    });
}

void install(QWidget* root)
{
    reapply(root);
    QPointer<QWidget> guard(root);
    QObject::connect(Theme::monitor(), &Theme::AppearanceMonitor::changed, root, [guard] {
        if (guard)
            reapply(guard);
    });
}

void setTextRole(QWidget* widget, Theme::Role role)
{
    widget->setProperty(kRoleProperty, int(role));
    applyRole(widget);
}

} // namespace WindowStyle
