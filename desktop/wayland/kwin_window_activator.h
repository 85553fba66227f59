// SPDX-License-Identifier: MIT
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Brings a native Wayland window back to the front on KWin, which has no protocol for
// that: a small KWin script, loaded over D-Bus, activates the window of a process.
// Without it, KWin gives the focus to the next window of its focus chain when our panel
// goes, which may be one of ours rather than the application the answer is for.
class KWinWindowActivator {
public:
    // Null when KWin's scripting service is not on `bus`.
    static std::unique_ptr<KWinWindowActivator> create(QDBusConnection bus = QDBusConnection::sessionBus());

    // Activates the first normal window of process `pid`; false when the script could
    // not be run (nothing is said about whether such a window exists).
    bool activate(qint64 pid);

private:
    explicit KWinWindowActivator(QDBusConnection bus);

    QDBusConnection m_bus;
    QTemporaryDir m_folder;
};
