// SPDX-License-Identifier: MIT
// Chooses the mode of the process: an account command, the one-shot ask, or the
// desktop application.
#include "app/account_commands.h"
#include "app/application.h"
#include "app/ask_command.h"

#include <QString>
#include <QStringList>

int main(int argc, char** argv)
{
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
    return runApplication(argc, argv);
}
