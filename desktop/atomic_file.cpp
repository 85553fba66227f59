// SPDX-License-Identifier: MIT
#include "desktop/atomic_file.h"

#include <QSaveFile>

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes,
                                           std::optional<QFileDevice::Permissions> permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || (permissions && !file.setPermissions(*permissions)))
        return QStringLiteral("could not write %1: %2").arg(path, file.errorString());
    // Flushed and checked before the commit: Qt 6.4's commit() renames a file whose last
    // buffered write failed (a full disk), and the old file would be replaced by a cut one.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        file.commit();
        return QStringLiteral("could not write %1: %2").arg(path, reason);
    }
    if (!file.commit())
        return QStringLiteral("could not write %1: %2").arg(path, file.errorString());
    return std::nullopt;
}
