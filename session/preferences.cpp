// SPDX-License-Identifier: MIT
#include "session/preferences.h"

#include "session/request_history.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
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

SpeechSettings Preferences::speechSettings()
{
    QSettings settings = openSettings();
    SpeechSettings speech;
    settings.beginGroup(QStringLiteral("speech"));
    speech.model = settings.value(QStringLiteral("model"), speech.model).toString();
    speech.folder = settings.value(QStringLiteral("folder"), speech.folder).toString();
    speech.language = settings.value(QStringLiteral("language"), speech.language).toString();
    if (speech.model.isEmpty())
        speech.model = QString::fromLatin1(SpeechSettings::kDefaultModel);
    if (speech.language.isEmpty())
        speech.language = QString::fromLatin1(SpeechSettings::kDefaultLanguage);
    return speech;
}

void Preferences::setSpeechSettings(const SpeechSettings& speech)
{
    if (speechSettings() == speech)
        return;
    QSettings settings = openSettings();
    settings.beginGroup(QStringLiteral("speech"));
    settings.setValue(QStringLiteral("model"), speech.model);
    settings.setValue(QStringLiteral("folder"), speech.folder);
    settings.setValue(QStringLiteral("language"), speech.language);
    settings.endGroup();
    settings.sync();
    emit instance() -> speechChanged();
}

CaptureRules Preferences::captureRules()
{
    const QSettings settings = openSettings();
    // A single name reads as a string, several (comma-separated in the file) as a list.
    return {CaptureRules::cleaned(settings.value(QLatin1String(kNoContextAppsKey)).toStringList()),
            CaptureRules::cleaned(settings.value(QLatin1String(kNoCaptureAppsKey)).toStringList())};
}

void Preferences::setCaptureRules(const CaptureRules& rules)
{
    QSettings settings = openSettings();
    // An empty list is no key at all (QSettings would write "@Invalid()").
    const auto store = [&settings](const char* key, const QStringList& names) {
        const QStringList clean = CaptureRules::cleaned(names);
        if (clean.isEmpty())
            settings.remove(QLatin1String(key));
        else
            settings.setValue(QLatin1String(key), clean);
    };
    store(kNoContextAppsKey, rules.noContextApps);
    store(kNoCaptureAppsKey, rules.noCaptureApps);
    settings.sync();
}

bool Preferences::historyEnabled()
{
    return openSettings().value(QLatin1String(kHistoryEnabledKey), true).toBool();
}

void Preferences::setHistoryEnabled(bool on)
{
    QSettings settings = openSettings();
    settings.setValue(QLatin1String(kHistoryEnabledKey), on);
    settings.sync();
    if (!on)
        RequestHistory(historyPath()).clear();
}

QString Preferences::historyPath()
{
    return QFileInfo(openSettings().fileName()).dir().filePath(QStringLiteral("history.json"));
}
