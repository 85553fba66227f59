// SPDX-License-Identifier: MIT
// Chooses the mode of the process: an account command, the one-shot ask, or the
// desktop application.
#include "app/account_commands.h"
#include "app/application.h"
#include "app/ask_command.h"
#include "app/instance_hand_over.h"

#include <QString>
#include <QStringList>

#include <time.h>

int main(int argc, char** argv)
{
    timespec started{};
    clock_gettime(CLOCK_MONOTONIC, &started);
    QStringList args;
    args.reserve(argc);
    for (int i = 0; i < argc; ++i) {
        args.append(QString::fromLocal8Bit(argv[i]));
    }

    if (const std::optional<int> status = runAccountCommand(args)) {
        return *status;
    }
    const qsizetype ask = args.indexOf(QStringLiteral("--ask"));
    if (ask >= 0 && ask + 1 < args.size()) {
        return runAskCommand(args.at(ask + 1));
    }
    // Actions for a running instance skip loading the desktop module: a compositor's key
    // binding runs them on every press.
    if (const std::optional<int> status =
            handOverToRunningInstance(args, qint64(started.tv_sec) * 1000000000 + started.tv_nsec)) {
        return *status;
    }
    return runApplication(argc, argv);
}
