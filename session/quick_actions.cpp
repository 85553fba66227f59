// SPDX-License-Identifier: MIT
#include "session/quick_actions.h"

#include "session/session_log.h"

#include <QSettings>

#include <algorithm>

namespace QuickActions {

namespace {

constexpr const char* kName = "name";
constexpr const char* kRequest = "request";
constexpr const char* kSize = "size";

bool synced(QSettings& settings)
{
    settings.sync();
    return settings.status() == QSettings::NoError;
}

} // namespace

QList<QuickAction> defaults()
{
    // The five things people ask of a writing assistant most: correct it, shorten it,
    // soften it, translate it, sum it up.
    return {
        {QStringLiteral("Fix spelling and grammar"),
         QStringLiteral("Fix the spelling and grammar of this text. Change nothing else.")},
        {QStringLiteral("Make it shorter"), QStringLiteral("Make this text shorter. Keep what matters.")},
        {QStringLiteral("Make it friendlier"), QStringLiteral("Make this text friendlier in tone.")},
        {QStringLiteral("Translate into English"), QStringLiteral("Translate this text into English.")},
        {QStringLiteral("Summarise in three bullet points"),
         QStringLiteral("Summarise this text in three bullet points.")},
    };
}

QList<QuickAction> load(QSettings& settings)
{
    if (!settings.childGroups().contains(QLatin1String(kGroup)))
        return defaults();
    settings.beginGroup(QLatin1String(kGroup));
    // Read by the numbers of the entries, not by "size": a hand-edited file may have
    // added one without counting it.
    QList<std::pair<int, QuickAction>> numbered;
    for (const QString& key : settings.childGroups()) {
        bool isNumber = false;
        const int number = key.toInt(&isNumber);
        settings.beginGroup(key);
        QuickAction action{settings.value(QLatin1String(kName)).toString().trimmed(),
                           settings.value(QLatin1String(kRequest)).toString().trimmed()};
        settings.endGroup();
        if (!isNumber || number < 1) {
            qCWarning(lcSession).noquote()
                << "quick action" << key << "skipped: its key is not a number from 1";
            continue;
        }
        if (action.name.isEmpty() || action.request.isEmpty()) {
            qCWarning(lcSession).noquote()
                << "quick action" << key << "skipped: it needs a name and a request";
            continue;
        }
        numbered.append({number, action});
    }
    settings.endGroup();
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<QuickAction> actions;
    for (const auto& [number, action] : numbered) {
        if (actions.size() == kMax) {
            qCWarning(lcSession).noquote() << "quick action" << number << "skipped: the panel shows" << kMax;
            continue;
        }
        actions.append(action);
    }
    return actions;
}

bool save(QSettings& settings, const QList<QuickAction>& actions)
{
    settings.remove(QLatin1String(kGroup));
    settings.beginGroup(QLatin1String(kGroup));
    int number = 0;
    for (const QuickAction& action : actions) {
        const QuickAction clean{action.name.trimmed(), action.request.trimmed()};
        if (clean.name.isEmpty() || clean.request.isEmpty() || number == kMax)
            continue;
        ++number;
        settings.setValue(QString::number(number) + u'/' + QLatin1String(kName), clean.name);
        settings.setValue(QString::number(number) + u'/' + QLatin1String(kRequest), clean.request);
    }
    // Tells an empty list from one never stored (the defaults).
    settings.setValue(QLatin1String(kSize), number);
    settings.endGroup();
    return synced(settings);
}

bool restoreDefaults(QSettings& settings)
{
    settings.remove(QLatin1String(kGroup));
    return synced(settings);
}

QList<QuickAction> added(QList<QuickAction> actions, const QuickAction& action)
{
    if (actions.size() < kMax)
        actions.append(action);
    return actions;
}

QList<QuickAction> removed(QList<QuickAction> actions, int index)
{
    if (index >= 0 && index < actions.size())
        actions.removeAt(index);
    return actions;
}

QList<QuickAction> moved(QList<QuickAction> actions, int from, int to)
{
    if (from >= 0 && from < actions.size() && to >= 0 && to < actions.size())
        actions.move(from, to);
    return actions;
}

} // namespace QuickActions
