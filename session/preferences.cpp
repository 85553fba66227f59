// SPDX-License-Identifier: MIT
#include "session/preferences.h"

#include <QCoreApplication>
#include <QSettings>
#include <QThread>

namespace {

// One fixed place for the user settings, whatever names the running program has set
// on its QCoreApplication: the tray application, the command line and tests all read
// the same file (INI under the XDG config directory).
QSettings openSettings()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Tolvane"),
                     QStringLiteral("Tolvane"));
}

} // namespace

Preferences::Preferences()
{
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}

Preferences* Preferences::instance()
{
    static Preferences* const notifier = new Preferences;
    return notifier;
}

std::unique_ptr<QSettings> Preferences::settings()
{
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Tolvane"),
                                       QStringLiteral("Tolvane"));
}

bool Preferences::autoInsert()
{
    return openSettings().value(QLatin1String(kAutoInsertKey), false).toBool();
}

void Preferences::setAutoInsert(bool on)
{
    QSettings settings = openSettings();
    const bool changed = settings.value(QLatin1String(kAutoInsertKey), false).toBool() != on;
    settings.setValue(QLatin1String(kAutoInsertKey), on);
    settings.sync();
    if (changed)
        postDidChange();
}

void Preferences::postDidChange()
{
    emit instance() -> didChange();
}
