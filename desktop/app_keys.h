// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/key_sender.h"
#include "desktop/workspace.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One key combination sent to an application, with the name a user reads.
struct KeyChord {
    quint16 keyCode = 0;
    quint64 flags = 0;
    QString name;

    bool operator==(const KeyChord&) const = default;
};

// How an application copies its selection and pastes the clipboard. Most take Ctrl+C and
// Ctrl+V; in some (Emacs) those chords are commands, which must never be sent there.
struct AppKeys {
    enum class Copy {
        Keys,             // send `copyKeys`, read the clipboard, put it back
        PrimarySelection, // read the application's primary selection: no key is sent
        None,             // take no selection that accessibility cannot read
    };
    Copy copy = Copy::Keys;
    KeyChord copyKeys{KeyCode::kC, KeyFlag::kCommand, QStringLiteral("Ctrl+C")};
    // Absent where no key only pastes: the answer is then left on the clipboard.
    std::optional<KeyChord> paste = KeyChord{KeyCode::kV, KeyFlag::kCommand, QStringLiteral("Ctrl+V")};
    // How the user pastes there by hand ("Press <pasteHint> to paste").
    QString pasteHint = QStringLiteral("Ctrl+V");

    bool operator==(const AppKeys&) const = default;
};

// The applications whose keys differ, read from files of sections like
//
//     [Emacs]
//     windowClass = Emacs
//     copy = primary
//     paste = Shift+Insert
//
// (see app-keys.conf beside this file for every key). A later file's section replaces an
// earlier one of the same name, so the user's file can change or add to the installed one.
class AppKeyTable {
public:
    // The installed table, then the user's (~/.config/Tolvane/app-keys.conf).
    static QStringList defaultFiles();
    // Files that do not exist are skipped; a line that cannot be read is logged and skipped.
    static AppKeyTable fromFiles(const QStringList& paths);
    static AppKeyTable parse(const QString& text, const QString& origin = {});
    // Sections of `other` replace this table's sections of the same name.
    void merge(const AppKeyTable& other);

    // The keys for `app`, matched by either part of its window class in any case; the
    // common keys when no section matches.
    AppKeys keysFor(const std::optional<RunningApplication>& app) const;

    // "Ctrl+Shift+V", "Shift+Insert" -> the chord; nullopt for a key it does not know.
    static std::optional<KeyChord> parseChord(const QString& text);

private:
    struct Rule {
        QString section;
        QStringList windowClasses; // lower case
        AppKeys keys;
    };
    QList<Rule> m_rules;
};
