// SPDX-License-Identifier: MIT
#include "windows/autostart.h"

#include "config/app_id.h"
#include "desktop/atomic_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

namespace Autostart {

namespace {

QString autostartFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/autostart/");
}

bool enabledAt(const QString& path)
{
    if (!QFileInfo::exists(path))
        return false;
    QSettings entry(path, QSettings::IniFormat);
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    return entry.value(QStringLiteral("Hidden")).toString() != QLatin1String("true");
}

std::optional<QString> remove(const QString& path)
{
    if (QFileInfo::exists(path) && !QFile::remove(path))
        return QStringLiteral("Could not remove %1").arg(path);
    return std::nullopt;
}

} // namespace

QString entryPath()
{
    return autostartFolder() + QString::fromLatin1(kAppId) + QStringLiteral(".desktop");
}

QString legacyEntryPath()
{
    return autostartFolder() + QString::fromLatin1(kLegacyDesktopEntry);
}

QString command(const QString& program, const QString& onPath)
{
    if (!onPath.isEmpty() && QFileInfo(onPath).canonicalFilePath() == QFileInfo(program).canonicalFilePath())
        return QStringLiteral("tolvane");
    const QString path = QFileInfo(program).absoluteFilePath();
    // The Exec key's rules: an argument with a reserved character goes in double quotes,
    // with `"`, `` ` ``, `$` and `\` escaped by a backslash; `%` is doubled. The file's own
    // string escaping then doubles every backslash again.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+,:@=-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString quoted;
    for (const QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
        if (c == u'%')
            quoted += u'%';
    }
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString commandOfThisProgram()
{
    return command(QCoreApplication::applicationFilePath(),
                   QStandardPaths::findExecutable(QStringLiteral("tolvane")));
}

QString entryContents(const QString& command)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Tolvane\n"
                          "Comment=Ask about the selected text in any application\n"
                          "Exec=%1\n"
                          "Icon=tolvane\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(command);
}

bool isEnabled()
{
    return enabledAt(entryPath()) || enabledAt(legacyEntryPath());
}

std::optional<QString> setEnabled(bool enabled)
{
    const QString path = entryPath();
    if (!enabled) {
        if (auto error = remove(path))
            return error;
        return remove(legacyEntryPath());
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("Could not create %1").arg(QFileInfo(path).absolutePath());
    if (const auto error = writeFileAtomically(path, entryContents(commandOfThisProgram()).toUtf8())) {
        QString sentence = *error;
        sentence[0] = sentence[0].toUpper();
        return sentence;
    }
    return remove(legacyEntryPath());
}

} // namespace Autostart
