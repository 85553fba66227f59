// SPDX-License-Identifier: MIT
// Chooses the mode of the process: help or version, an account command, the one-shot
// ask, or the desktop application.
#include "app/account_commands.h"
#include "app/application.h"
#include "app/ask_command.h"
#include "app/instance_hand_over.h"
#include "desktop/wayland/process_start_clock.h"

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr char kHelp[] = R"(Usage: tolvane [--verbose] [COMMAND]

Without a command, starts the tray application in the desktop session (X11, or
XWayland in a Wayland session). Alt+Space opens the ask panel in any application.

Commands (the first argument):
  --ask TEXT             send TEXT as one ask and print the answer as it streams in
  --signin SERVER EMAIL  sign in with the password taken from VORNIK_PASSWORD
  --pair SERVER CODE     connect with a pairing code made on the phone
  --whoami               print the signed-in account
  --new-code             make a pairing code for a phone; the code is written only to
                         the file named by VORNIK_CODE_OUT
  --signout              sign this computer out and delete the configuration file
  --panel, --reply       open the ask or the reply panel of the running application
  --hotkey-down, --hotkey-up
                         press and release the ask hot key of the running application,
                         for a desktop that binds keys to commands (sway: bindsym and
                         bindsym --release)
  -h, --help             show this text
  --version              show the version

Options:
  --verbose              before a command: log why a desktop feature fell back (to
                         standard error); the same as QT_LOGGING_RULES="tolvane.*=true"

Environment:
  VORNIK_CONFIG_PATH     the configuration file (default ~/.fennick/config.json)
  VORNIK_PASSWORD        the password for --signin
  VORNIK_CODE_OUT        the file --new-code writes the pairing code to
  SSL_CERT_FILE, SSL_CERT_DIR  further certificate authorities to trust
  QT_LOGGING_RULES       which log categories to show (tolvane.x11, tolvane.atspi, ...)

Exit status of --ask: 0 when the answer ended normally, 1 after an error, 2 when no
configuration could be read. See tolvane(1) for more.
)";

// Rules that show every category of ours, info and debug included.
constexpr char kVerboseRules[] = "tolvane.*=true";

void print(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const qint64 startedAtNs = ProcessStartClock::thisProcessNs();
    // Help and version count only as the first argument, so that `--ask --help` still
    // asks "--help"; they need no display and no configuration.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        print(kHelp);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        print("tolvane " TOLVANE_VERSION "\n");
        return 0;
    }

    // --verbose before everything else turns the log on; the rest is read as without it.
    std::vector<char*> arguments(argv, argv + argc);
    if (arguments.size() >= 2 && std::strcmp(arguments[1], "--verbose") == 0) {
        arguments.erase(arguments.begin() + 1);
        QLoggingCategory::setFilterRules(QString::fromLatin1(kVerboseRules));
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);

    QStringList args;
    args.reserve(count);
    for (int i = 0; i < count; ++i) {
        args.append(QString::fromLocal8Bit(arguments[static_cast<size_t>(i)]));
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
    if (const std::optional<int> status = handOverToRunningInstance(args, startedAtNs)) {
        return *status;
    }
    return runApplication(count, arguments.data());
}
