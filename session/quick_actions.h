// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>

class QSettings;

// A request the user sends often, one key or click away in the panel: `name` on its
// button, `request` sent as the request's text, exactly as if typed.
struct QuickAction {
    QString name;
    QString request;

    bool operator==(const QuickAction&) const = default;
};

// The user's quick actions, kept in the settings file as an array under [QuickActions]
// (1\name=..., 1\request=..., 2\name=..., ...). Until the user changes them the
// defaults apply.
namespace QuickActions {

// The panel numbers them 1 to 9 and the number keys send them: no more than nine.
inline constexpr int kMax = 9;
inline constexpr const char* kGroup = "QuickActions";

QList<QuickAction> defaults();

// The stored actions in their order, or the defaults when none were ever stored. An entry
// without a name or a request, or under a key that is not a number, is left out with a
// warning; entries past kMax too.
QList<QuickAction> load(QSettings& settings);
// Stores `actions` (at most kMax; blanks around names and requests removed) in place of
// the stored ones. Returns false when the settings file could not be written.
bool save(QSettings& settings, const QList<QuickAction>& actions);
// Forgets the stored actions: the defaults apply again.
bool restoreDefaults(QSettings& settings);

// Editing steps of the home window, on a copy of the list; an index out of range
// changes nothing.
QList<QuickAction> added(QList<QuickAction> actions, const QuickAction& action);
QList<QuickAction> removed(QList<QuickAction> actions, int index);
QList<QuickAction> moved(QList<QuickAction> actions, int from, int to);

} // namespace QuickActions
