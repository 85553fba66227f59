// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// The one record kept on disk: which server this device talks to, its bearer token and
// the e-mail of the signed-in account. The file exists exactly while the device is
// signed in. Nothing here caches the record: every reader calls load() when it needs it.
//
// All functions are safe to call from any thread; none takes a lock. save() replaces the
// file in one rename, so a concurrent load() sees either the old or the new content.
struct AgentConfig {
    QString serverURL;
    QString token;
    std::optional<QString> email;

    // Equal when serverURL and token are equal and email is absent in both or present
    // and equal in both (an absent e-mail never equals an empty one).
    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;

    // Location of config.json: $VORNIK_CONFIG_PATH when set and not empty (a relative
    // path is resolved against the working directory), else ~/.fennick/config.json.
    // Decided on first use and fixed for the life of the process.
    static QUrl fileURL();
    static QString filePath();

    // A server URL as typed (sign-in window, --signin), as it is saved: every "/", space
    // and line feed at its ends removed; other white space (a tab, say) stays.
    static QString savedServerURL(const QString& typed);

    // Largest file load() reads; a real one is a few hundred bytes.
    static constexpr qint64 kMaxFileBytes = 1024 * 1024;

    // The record in the file, or absent on any failure (no file, unreadable, not a
    // regular file, larger than kMaxFileBytes, invalid JSON, a required key missing or of
    // the wrong type). Nothing is reported.
    static std::optional<AgentConfig> load();

    // Decoding and encoding of the file's bytes, exposed for tests and fuzzing.
    static std::optional<AgentConfig> decode(const QByteArray& bytes);
    QByteArray encode() const;

    // Writes the record to fileURL(): missing directories are created with mode 0700,
    // the file ends up with mode 0600 and is replaced atomically. The temporary file is
    // owner-only from its creation, so the token is never readable by another user.
    // Returns absent on success, else the description of the first step that failed.
    [[nodiscard]] std::optional<QString> save() const;

    // Deletes the file (not its directory). Never fails; a missing file is fine.
    static void remove();

    // vornik://configure?url=<serverURL>&token=<token>, the values percent-encoded as the
    // query needs; absent when no valid URL can be formed. The e-mail is not included.
    std::optional<QUrl> legacyPairingURL() const;
};
