// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The user's earlier requests, newest first, as Up and Down in the panel's request field
// step through them. Kept in a file of its own (JSON: {"requests": [...]}), owner-only
// (0600) and replaced atomically, so a crash or a full disk leaves the previous file
// whole. Only requests are kept, never selections or answers.
class RequestHistory {
public:
    static constexpr int kMax = 100;
    // Largest file read; 100 requests of a few lines each are far below it.
    static constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

    explicit RequestHistory(QString path);

    // As last loaded or added to.
    const QStringList& requests() const { return m_requests; }

    // Reads the file; a missing, unreadable or broken one gives an empty history (with a
    // warning for a broken one), entries that are not non-empty strings are skipped.
    void load();
    // Puts `request` first, dropping an equal older entry and whatever falls past kMax,
    // and writes the file. On failure the file keeps its previous content and the
    // reason is returned (the list in memory has the request all the same).
    std::optional<QString> add(const QString& request);
    // Forgets every request and removes the file.
    std::optional<QString> clear();

    // The list as it is written and read (for tests and fuzzing).
    static QByteArray encode(const QStringList& requests);
    static QStringList decode(const QByteArray& bytes);

private:
    std::optional<QString> write() const;

    QString m_path;
    QStringList m_requests;
};

// Where Up and Down have got to in the history during one activation of the panel. The
// text that was in the field before the first Up (the draft) comes back below the newest
// entry.
class HistoryCursor {
public:
    // Starts afresh over `requests` (newest first).
    void reset(QStringList requests);
    // The text the field shows after Up (older) or Down (newer), given what it shows now;
    // absent when there is nowhere to go (the field keeps its text).
    std::optional<QString> older(const QString& current);
    std::optional<QString> newer();

private:
    QStringList m_requests;
    QString m_draft;
    int m_index = -1; // -1: the draft
};
