// SPDX-License-Identifier: MIT
#include "desktop/app_keys.h"
#include "desktop/desktop_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <algorithm>

namespace {

constexpr const char* kFileName = "app-keys.conf";

// Key names to the virtual key codes KeySender speaks.
const QHash<QString, quint16>& keyNames()
{
    static const QHash<QString, quint16> names = [] {
        QHash<QString, quint16> table;
        const char* letters = "asdfhgzxcv?bqweryt";
        for (int code = 0; letters[code]; ++code) {
            if (letters[code] != '?')
                table.insert(QString(QChar::fromLatin1(letters[code])), quint16(code));
        }
        const std::pair<const char*, quint16> others[] = {
            {"o", 31},
            {"u", 32},
            {"i", 34},
            {"p", 35},
            {"l", 37},
            {"j", 38},
            {"k", 40},
            {"n", 45},
            {"m", 46},
            {"insert", KeyCode::kInsert},
            {"return", KeyCode::kReturn},
            {"enter", KeyCode::kReturn},
            {"tab", KeyCode::kTab},
            {"space", KeyCode::kSpace},
            {"backspace", KeyCode::kDelete},
            {"escape", KeyCode::kEscape},
            {"delete", KeyCode::kForwardDelete},
            {"home", KeyCode::kHome},
            {"end", KeyCode::kEnd},
        };
        for (const auto& [name, code] : others)
            table.insert(QString::fromLatin1(name), code);
        return table;
    }();
    return names;
}

} // namespace

std::optional<KeyChord> AppKeyTable::parseChord(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('+'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return std::nullopt;
    KeyChord chord;
    QStringList names;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QString modifier = parts.at(i).trimmed().toLower();
        if (modifier == QLatin1String("ctrl") || modifier == QLatin1String("control")) {
            chord.flags |= KeyFlag::kCommand;
            names << QStringLiteral("Ctrl");
        } else if (modifier == QLatin1String("shift")) {
            chord.flags |= KeyFlag::kShift;
            names << QStringLiteral("Shift");
        } else if (modifier == QLatin1String("alt")) {
            chord.flags |= KeyFlag::kOption;
            names << QStringLiteral("Alt");
        } else {
            return std::nullopt;
        }
    }
    const QString key = parts.constLast().trimmed();
    const auto it = keyNames().constFind(key.toLower());
    if (it == keyNames().cend())
        return std::nullopt;
    chord.keyCode = *it;
    names << (key.size() == 1 ? key.toUpper() : key.at(0).toUpper() + key.mid(1).toLower());
    chord.name = names.join(QLatin1Char('+'));
    return chord;
}

AppKeyTable AppKeyTable::parse(const QString& text, const QString& origin)
{
    AppKeyTable table;
    Rule* rule = nullptr;
    bool hintGiven = false;
    const auto finish = [&] {
        if (rule && !hintGiven && rule->keys.paste)
            rule->keys.pasteHint = rule->keys.paste->name;
    };
    int number = 0;
    const auto complain = [&](const QString& line, const char* why) {
        qCWarning(lcDesktop).noquote() << QStringLiteral("%1:%2: %3 (skipped): %4")
                                              .arg(origin)
                                              .arg(number)
                                              .arg(QLatin1String(why), line);
    };
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        ++number;
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            finish();
            table.m_rules.append(Rule{line.mid(1, line.size() - 2).trimmed(), {}, AppKeys{}});
            rule = &table.m_rules.last();
            hintGiven = false;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!rule || equals < 0) {
            complain(line, rule ? "not a key = value line" : "outside a [section]");
            continue;
        }
        const QString key = line.first(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("windowClass")) {
            for (const QString& name : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
                rule->windowClasses << name.trimmed().toLower();
        } else if (key == QLatin1String("copy")) {
            if (value == QLatin1String("primary")) {
                rule->keys.copy = AppKeys::Copy::PrimarySelection;
            } else if (value == QLatin1String("none")) {
                rule->keys.copy = AppKeys::Copy::None;
            } else if (const std::optional<KeyChord> chord = parseChord(value)) {
                rule->keys.copy = AppKeys::Copy::Keys;
                rule->keys.copyKeys = *chord;
            } else {
                complain(line, "unknown copy");
            }
        } else if (key == QLatin1String("paste")) {
            if (value == QLatin1String("none")) {
                rule->keys.paste.reset();
            } else if (const std::optional<KeyChord> chord = parseChord(value)) {
                rule->keys.paste = *chord;
            } else {
                complain(line, "unknown paste key");
            }
        } else if (key == QLatin1String("pasteHint")) {
            rule->keys.pasteHint = value;
            hintGiven = true;
        } else {
            complain(line, "unknown key");
        }
    }
    finish();
    return table;
}

void AppKeyTable::merge(const AppKeyTable& other)
{
    for (const Rule& rule : other.m_rules) {
        const auto same = std::find_if(m_rules.begin(), m_rules.end(), [&](const Rule& mine) {
            return mine.section.compare(rule.section, Qt::CaseInsensitive) == 0;
        });
        if (same != m_rules.end())
            *same = rule;
        else
            m_rules.append(rule);
    }
}

AppKeyTable AppKeyTable::fromFiles(const QStringList& paths)
{
    AppKeyTable table;
    for (const QString& path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        table.merge(parse(QString::fromUtf8(file.readAll()), path));
    }
    return table;
}

QStringList AppKeyTable::defaultFiles()
{
    QStringList files;
    // Installed beside the program's other data; a program run from the build folder
    // finds the one in the source tree.
    const QString fromBin = QDir(QCoreApplication::applicationDirPath())
                                .filePath(QStringLiteral(TOLVANE_APP_KEYS_FROM_BINDIR "/") + kFileName);
    const QString installed = QStringLiteral(TOLVANE_APP_KEYS_INSTALLED "/") + kFileName;
    const QString source = QStringLiteral(TOLVANE_APP_KEYS_SOURCE_DIR "/") + kFileName;
    for (const QString& candidate : {fromBin, installed, source}) {
        if (QFileInfo(candidate).isFile()) {
            files << QDir::cleanPath(candidate);
            break;
        }
    }
    files << QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                 .filePath(QStringLiteral("Tolvane/") + kFileName);
    return files;
}

AppKeys AppKeyTable::keysFor(const std::optional<RunningApplication>& app) const
{
    if (app) {
        const QString klass = app->windowClass.toLower();
        const QString instance = app->windowInstance.toLower();
        // The last matching section wins: the user's own come after the installed ones.
        for (auto rule = m_rules.crbegin(); rule != m_rules.crend(); ++rule) {
            if ((!klass.isEmpty() && rule->windowClasses.contains(klass)) ||
                (!instance.isEmpty() && rule->windowClasses.contains(instance)))
                return rule->keys;
        }
    }
    return AppKeys{};
}
