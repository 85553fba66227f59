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
    QStringList paths;
    static const QRegularExpression item(QStringLiteral("'([^']*)'"));
    for (auto it = item.globalMatch(list); it.hasNext();)
        paths << it.next().captured(1);
    if (!paths.contains(path))
        paths << path;
    QStringList out;
    for (const QString& p : paths)
        out << quoted(p);
    return QLatin1Char('[') + out.join(QStringLiteral(", ")) + QLatin1Char(']');
}

std::optional<QString> add(const QString& command, const QString& binding, const QString& gsettings)
{
    const QString path = QString::fromLatin1(kPath);
    const QString entry = kEntrySchema + QLatin1Char(':') + path;
    const Result list =
        run(gsettings, {QStringLiteral("get"), kListSchema, QStringLiteral("custom-keybindings")});
    if (!list.ok) {
        qCInfo(lcWayland) << "no GNOME custom shortcuts:" << list.error;
        return QStringLiteral("GNOME's keyboard settings are not available: %1").arg(list.error);
    }
    const QList<QStringList> writes = {
        // gsettings reads each value as GVariant text: strings go quoted.
        {QStringLiteral("set"), entry, QStringLiteral("name"), quoted(QStringLiteral("Tolvane"))},
        {QStringLiteral("set"), entry, QStringLiteral("command"), quoted(command)},
        {QStringLiteral("set"), entry, QStringLiteral("binding"), quoted(binding)},
        {QStringLiteral("set"), kListSchema, QStringLiteral("custom-keybindings"), withPath(list.out, path)},
    };
    for (const QStringList& args : writes) {
        const Result r = run(gsettings, args);
        if (!r.ok)
            return QStringLiteral("Could not add the shortcut: %1").arg(r.error);
    }
    return std::nullopt;
}

} // namespace GnomeCustomShortcut
