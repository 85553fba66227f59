// SPDX-License-Identifier: MIT
#include "desktop/wayland/gnome_custom_shortcut.h"

#include "desktop/wayland/wayland_log.h"

#include <QProcess>
#include <QRegularExpression>

namespace GnomeCustomShortcut {

namespace {

const QString kListSchema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
const QString kEntrySchema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding");
constexpr int kTimeoutMs = 5000;

struct Result {
    bool ok = false;
    QString out;
    QString error;
};

Result run(const QString& gsettings, const QStringList& args)
{
    QProcess p;
    p.start(gsettings, args);
    if (!p.waitForFinished(kTimeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QString error = QString::fromUtf8(p.readAllStandardError()).trimmed();
        return {false, {}, error.isEmpty() ? p.errorString() : error};
    }
    return {true, QString::fromUtf8(p.readAllStandardOutput()).trimmed(), {}};
}

// The strings of a string array in GVariant text: ['/a/', '/b/'], or @as [] when empty.
QStringList stringsOf(const QString& array)
{
    QStringList out;
    static const QRegularExpression item(QStringLiteral("'([^']*)'"));
    for (auto it = item.globalMatch(array); it.hasNext();)
        out << it.next().captured(1);
    return out;
}

// A GVariant string literal.
QString quoted(const QString& s)
{
    QString escaped = s;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

} // namespace

QString withPath(const QString& list, const QString& path)
{
    QStringList paths = stringsOf(list);
    if (!paths.contains(path))
        paths << path;
    QStringList out;
    for (const QString& p : paths)
        out << quoted(p);
    return QLatin1Char('[') + out.join(QStringLiteral(", ")) + QLatin1Char(']');
}

std::optional<QString> add(const QList<Entry>& entries, const QString& gsettings)
{
    const Result list =
        run(gsettings, {QStringLiteral("get"), kListSchema, QStringLiteral("custom-keybindings")});
    if (!list.ok) {
        qCInfo(lcWayland) << "no GNOME custom shortcuts:" << list.error;
        return QStringLiteral("GNOME's keyboard settings are not available: %1").arg(list.error);
    }
    QString paths = list.out;
    QList<QStringList> writes;
    for (const Entry& e : entries) {
        const QString entry = kEntrySchema + QLatin1Char(':') + e.path;
        // gsettings reads each value as GVariant text: strings go quoted.
        writes << QStringList{QStringLiteral("set"), entry, QStringLiteral("name"), quoted(e.name)}
               << QStringList{QStringLiteral("set"), entry, QStringLiteral("command"), quoted(e.command)}
               << QStringList{QStringLiteral("set"), entry, QStringLiteral("binding"), quoted(e.binding)};
        paths = withPath(paths, e.path);
    }
    // The list last: GNOME binds an entry as soon as it is listed.
    writes << QStringList{QStringLiteral("set"), kListSchema, QStringLiteral("custom-keybindings"), paths};
    for (const QStringList& args : std::as_const(writes)) {
        const Result r = run(gsettings, args);
        if (!r.ok)
            return QStringLiteral("Could not add the shortcut: %1").arg(r.error);
    }
    return std::nullopt;
}

QStringList windowManagerBindings(const QString& action, const QString& gsettings)
{
    const Result value =
        run(gsettings, {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.wm.keybindings"), action});
    return value.ok ? stringsOf(value.out) : QStringList();
}

QString binding(const QString& path, const QString& gsettings)
{
    const Result list =
        run(gsettings, {QStringLiteral("get"), kListSchema, QStringLiteral("custom-keybindings")});
    if (!list.ok || !list.out.contains(quoted(path)))
        return {};
    const Result value =
        run(gsettings,
            {QStringLiteral("get"), kEntrySchema + QLatin1Char(':') + path, QStringLiteral("binding")});
    if (!value.ok)
        return {};
    // GVariant text of a string: '<Control><Alt>space'.
    static const QRegularExpression text(QStringLiteral("^'(.*)'$"));
    const QRegularExpressionMatch m = text.match(value.out);
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace GnomeCustomShortcut
