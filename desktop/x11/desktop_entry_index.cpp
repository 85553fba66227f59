// SPDX-License-Identifier: MIT
#include "desktop/x11/desktop_entry_index.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

namespace {

// Entries above this size are not desktop entries we want to read.
constexpr qint64 kMaxEntryBytes = 256 * 1024;

// Unescapes the value escapes of the desktop entry format (\s \n \t \r \\).
QString unescape(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != u'\\' || i + 1 == value.size()) {
            out.append(c);
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's': out.append(u' '); break;
        case 'n': out.append(u'\n'); break;
        case 't': out.append(u'\t'); break;
        case 'r': out.append(u'\r'); break;
        default: out.append(next); break;
        }
    }
    return out;
}

// The program's file name from an Exec line: its first word, quotes removed, with an
// "env VAR=x" prefix skipped.
QString programOf(const QString& exec)
{
    QStringList words;
    QString word;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (c == u'"') {
            quoted = !quoted;
        } else if (c == u'\\' && quoted && i + 1 < exec.size()) {
            word.append(exec.at(++i));
        } else if (c.isSpace() && !quoted) {
            if (!word.isEmpty())
                words.append(word);
            word.clear();
        } else {
            word.append(c);
        }
    }
    if (!word.isEmpty())
        words.append(word);
    qsizetype i = 0;
    if (i < words.size() && QFileInfo(words.at(i)).fileName() == QLatin1String("env")) {
        ++i;
        while (i < words.size() && words.at(i).contains(u'='))
            ++i;
    }
    return i < words.size() ? QFileInfo(words.at(i)).fileName() : QString();
}

// Locale keys to try, most specific first (lang_COUNTRY@MODIFIER, lang_COUNTRY,
// lang@MODIFIER, lang).
QStringList localeKeys(const QString& locale)
{
    QString base = locale.section(u'.', 0, 0);
    QString modifier;
    if (const qsizetype at = locale.indexOf(u'@'); at >= 0) {
        modifier = locale.mid(at);
        base = locale.left(at).section(u'.', 0, 0);
    }
    const QString lang = base.section(u'_', 0, 0);
    QStringList keys;
    if (!modifier.isEmpty())
        keys << base + modifier;
    keys << base;
    if (!modifier.isEmpty())
        keys << lang + modifier;
    keys << lang;
    keys.removeDuplicates();
    keys.removeAll(QString());
    return keys;
}

} // namespace

DesktopEntryIndex::DesktopEntryIndex(QStringList folders, QString locale)
    : m_folders(std::move(folders)), m_locale(locale.isEmpty() ? QLocale::system().name() : locale)
{
}

QStringList DesktopEntryIndex::defaultFolders()
{
    QStringList folders;
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.local/share");
    folders << home + QStringLiteral("/applications");
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dirs.split(u':', Qt::SkipEmptyParts))
        folders << dir + QStringLiteral("/applications");
    folders.removeDuplicates();
    return folders;
}

std::optional<DesktopEntryIndex::Entry> DesktopEntryIndex::parse(const QString& path, const QString& locale)
{
    QFile file(path);
    if (file.size() > kMaxEntryBytes || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool inMain = false;
    QString type, name, exec, wmClass;
    QHash<QString, QString> localized;
    bool hidden = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMain)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = unescape(line.mid(eq + 1).trimmed());
        if (key == QLatin1String("Type"))
            type = value;
        else if (key == QLatin1String("Name"))
            name = value;
        else if (key.startsWith(QLatin1String("Name[")) && key.endsWith(u']'))
            localized.insert(key.mid(5, key.size() - 6), value);
        else if (key == QLatin1String("Exec"))
            exec = value;
        else if (key == QLatin1String("StartupWMClass"))
            wmClass = value;
        else if (key == QLatin1String("Hidden"))
            hidden = value == QLatin1String("true");
    }
    if (hidden || type != QLatin1String("Application") || name.isEmpty())
        return std::nullopt;
    for (const QString& key : localeKeys(locale)) {
        if (const auto it = localized.constFind(key); it != localized.constEnd() && !it->isEmpty()) {
            name = *it;
            break;
        }
    }
    Entry entry;
    entry.id = QFileInfo(path).completeBaseName();
    entry.name = name;
    entry.startupWMClass = wmClass;
    entry.executable = programOf(exec);
    return entry;
}

void DesktopEntryIndex::refreshIfChanged()
{
    QList<QDateTime> stamps;
    for (const QString& folder : m_folders)
        stamps.append(QFileInfo(folder).lastModified());
    if (m_loaded && stamps == m_stamps)
        return;
    m_loaded = true;
    m_stamps = stamps;
    m_entries.clear();
    // The first folder wins for an id, as in the XDG lookup order.
    QSet<QString> seen;
    for (const QString& folder : m_folders) {
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString id = QDir(folder).relativeFilePath(path);
            if (seen.contains(id))
                continue;
            seen.insert(id);
            if (std::optional<Entry> entry = parse(path, m_locale))
                m_entries.append(*entry);
        }
    }
}

std::optional<QString> DesktopEntryIndex::nameFor(const QString& windowClass, const QString& windowInstance,
                                                  const QString& executable)
{
    if (std::optional<QString> name = nameForWindow(windowClass, windowInstance))
        return name;
    return nameForExecutable(executable);
}

namespace {

bool same(const QString& a, const QString& b)
{
    return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

std::optional<QString> DesktopEntryIndex::nameForWindow(const QString& windowClass,
                                                        const QString& windowInstance,
                                                        const QString& runningProgram)
{
    refreshIfChanged();
    // Several entries may claim one window class (Emacs and its client): the one that
    // starts the running program names it, else the first. Their names then carry a
    // qualifier that tells the entries apart ("Emacs (GUI)", "Emacs (Client)"), which the
    // program's name goes without.
    QList<const Entry*> claims;
    for (const Entry& e : std::as_const(m_entries)) {
        if (same(e.startupWMClass, windowClass) || same(e.startupWMClass, windowInstance))
            claims.append(&e);
    }
    if (claims.size() == 1 || (!claims.isEmpty() && runningProgram.isEmpty()))
        return claims.constFirst()->name;
    for (const Entry* e : std::as_const(claims)) {
        const QString program =
            e->executable.isEmpty() ? QString() : QStandardPaths::findExecutable(e->executable);
        if (!program.isEmpty() && QFileInfo(program).canonicalFilePath() == runningProgram) {
            static const QRegularExpression qualifier(QStringLiteral("\\s*\\([^()]*\\)$"));
            const QString base = QString(e->name).remove(qualifier);
            return base.isEmpty() ? e->name : base;
        }
    }
    if (!claims.isEmpty())
        return claims.constFirst()->name;
    for (const Entry& e : std::as_const(m_entries)) {
        // Reverse-DNS ids (org.gnome.Terminal) also match by their last part.
        const QString shortId = e.id.section(u'.', -1);
        if (same(e.id, windowClass) || same(e.id, windowInstance) || same(shortId, windowClass) ||
            same(shortId, windowInstance))
            return e.name;
    }
    for (const Entry& e : std::as_const(m_entries)) {
        if (same(e.executable, windowInstance))
            return e.name;
    }
    return std::nullopt;
}

std::optional<QString> DesktopEntryIndex::nameForExecutable(const QString& executable)
{
    refreshIfChanged();
    for (const Entry& e : std::as_const(m_entries)) {
        if (same(e.executable, executable))
            return e.name;
    }
    return std::nullopt;
}
