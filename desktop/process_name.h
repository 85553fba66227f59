// SPDX-License-Identifier: MIT
#pragma once

#include <QFileInfo>
#include <QString>

// The file name of the program process `pid` runs ("gnome-text-editor"), empty when the
// process is gone or not ours to look at.
inline QString executableOf(qint64 pid)
{
    if (pid <= 0)
        return {};
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    return exe.isEmpty() ? QString() : QFileInfo(exe).fileName();
}
