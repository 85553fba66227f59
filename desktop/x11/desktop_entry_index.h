// SPDX-License-Identifier: MIT
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The applications' desktop entries (*.desktop under the XDG data folders), used to give
// a window a display name. Read on first use and again when a folder changes.
class DesktopEntryIndex {
public:
    struct Entry {
        QString id;             // file name without ".desktop"
        QString name;           // Name, localized for `locale`
        QString startupWMClass; // StartupWMClass, may be empty
        QString executable;     // file name of the program in Exec, may be empty
    };

    // `folders` are "applications" folders; the default follows XDG_DATA_HOME and
    // XDG_DATA_DIRS. `locale` is like "de_DE" or "pt_BR@latin" (default: the system's).
    explicit DesktopEntryIndex(QStringList folders = defaultFolders(), QString locale = {});

    // The display name for a window of class `windowClass` / instance `windowInstance`
    // run by `executable`: the first entry whose StartupWMClass matches, then one whose
    // id or program matches; nullopt when none does.
    std::optional<QString> nameFor(const QString& windowClass, const QString& windowInstance,
                                   const QString& executable);

    // The same, in two halves: the entry named by the window alone (StartupWMClass, id,
    // or a program named like the instance), and the entry of the program. Among entries
    // that claim the same StartupWMClass, the one whose program is `runningProgram` (the
    // canonical path of the window's executable) is taken.
    std::optional<QString> nameForWindow(const QString& windowClass, const QString& windowInstance,
                                         const QString& runningProgram = {});
    std::optional<QString> nameForExecutable(const QString& executable);

    static QStringList defaultFolders();
    // Parses one desktop entry file; nullopt for hidden entries and non-applications.
    static std::optional<Entry> parse(const QString& path, const QString& locale);

private:
    void refreshIfChanged();

    QStringList m_folders;
    QString m_locale;
    QList<QDateTime> m_stamps;
    QList<Entry> m_entries;
    bool m_loaded = false;
};
