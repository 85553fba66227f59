// SPDX-License-Identifier: MIT
#include "app/account_commands.h"

#include "config/agent_config.h"
#include "desktop/graphemes.h"
#include "service/auth_client.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QThread>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSignIn = QStringLiteral("--signin");
const QString kPair = QStringLiteral("--pair");
const QString kWhoAmI = QStringLiteral("--whoami");
const QString kNewCode = QStringLiteral("--new-code");
const QString kSignOut = QStringLiteral("--signout");

constexpr auto kPasswordEnv = "VORNIK_PASSWORD";
constexpr auto kCodeOutEnv = "VORNIK_CODE_OUT";

constexpr int kSuccess = 0;
constexpr int kFailed = 1;
constexpr int kNotSignedIn = 2;

constexpr mode_t kCodeFileMode = 0600;

// Every line of a command goes to standard output, at once.
void printLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

int fail(const QString& description)
{
    printLine(QStringLiteral("error: ") + description);
    return kFailed;
}

QString linkHost(const QString& deepLink)
{
    const QUrl link(deepLink, QUrl::StrictMode);
    if (!link.isValid() || link.host().isEmpty()) {
        return QStringLiteral("?");
    }
    return link.host();
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Writes `bytes` to `path` the way the configuration is written: a temporary file that
// is owner-only from its creation, then one rename over the target. The code it holds
// signs a phone in, so no other user may read it even for a moment.
std::optional<QString> writeOwnerOnlyAtomically(const QString& path, const QByteArray& bytes)
{
    if (path.isEmpty()) {
        return QStringLiteral("could not write the code: %1 is empty").arg(QLatin1String(kCodeOutEnv));
    }
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp = target + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return QStringLiteral("could not write %1: %2").arg(path, errnoText());
    }
    auto discard = [&](const QString& text) {
        ::close(fd);
        ::unlink(temp.constData());
        return text;
    };
    if (::fchmod(fd, kCodeFileMode) != 0) {
        return discard(QStringLiteral("could not set permissions of %1: %2").arg(path, errnoText()));
    }
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return discard(QStringLiteral("could not write %1: %2").arg(path, errnoText()));
        }
        data += n;
        left -= n;
    }
    if (::fsync(fd) != 0) {
        return discard(QStringLiteral("could not write %1: %2").arg(path, errnoText()));
    }
    if (::close(fd) != 0) {
        const QString text = QStringLiteral("could not write %1: %2").arg(path, errnoText());
        ::unlink(temp.constData());
        return text;
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        const QString text = QStringLiteral("could not replace %1: %2").arg(path, errnoText());
        ::unlink(temp.constData());
        return text;
    }
    return std::nullopt;
}

// --signin and --pair: sign in, then keep the session as the configuration. A failed
// sign-in leaves an existing configuration as it was.
int signIn(const QStringList& args, bool pairing)
{
    const QString server = args.at(2);
    const AuthClient::Result<AuthClient::Session> session = pairing
        ? AuthClient::pair(server, args.at(3))
        : AuthClient::login(server, args.at(3), qEnvironmentVariable(kPasswordEnv));
    if (!session) {
        return fail(session.error().description);
    }
    const AgentConfig config{AgentConfig::savedServerURL(server), session->token, session->user.email};
    if (const auto failure = config.save()) {
        return fail(*failure);
    }
    printLine((pairing ? QStringLiteral("paired: ") : QStringLiteral("signed in: ")) + session->user.email);
    return kSuccess;
}

int whoAmI(const AgentConfig& config)
{
    const auto user = AuthClient::me(config);
    if (!user) {
        return fail(user.error().description);
    }
    printLine(QStringLiteral("account: ") + user->email);
    return kSuccess;
}

int newCode(const AgentConfig& config)
{
    const auto pairing = AuthClient::newPairingCode(config);
    if (!pairing) {
        return fail(pairing.error().description);
    }
    // The code itself stays off the terminal; only its shape is shown.
    printLine(QStringLiteral("code: %1 characters · link: %2 · expires in %3s")
                  .arg(Graphemes::count(pairing->code))
                  .arg(linkHost(pairing->deepLink))
                  .arg(pairing->expiresIn));
    if (qEnvironmentVariableIsSet(kCodeOutEnv)) {
        const QString path = QFile::decodeName(qgetenv(kCodeOutEnv));
        if (const auto failure = writeOwnerOnlyAtomically(path, pairing->code.toUtf8())) {
            return fail(*failure);
        }
    }
    return kSuccess;
}

int signOut(const AgentConfig& config)
{
    AuthClient::signOut(config);
    const bool exists = AgentConfig::load().has_value();
    printLine(QStringLiteral("signed out; config exists: ") +
              (exists ? QStringLiteral("true") : QStringLiteral("false")));
    return kSuccess;
}

int runCommand(const QStringList& args)
{
    const QString& option = args.at(1);
    if (option == kSignIn) {
        return signIn(args, false);
    }
    if (option == kPair) {
        return signIn(args, true);
    }
    const std::optional<AgentConfig> config = AgentConfig::load();
    if (!config) {
        printLine(QStringLiteral("not signed in"));
        return kNotSignedIn;
    }
    if (option == kWhoAmI) {
        return whoAmI(*config);
    }
    if (option == kNewCode) {
        return newCode(*config);
    }
    return signOut(*config);
}

// The commands write nothing but their own lines; library diagnostics that would reach
// standard error are dropped while one runs. Our own log categories still speak when
// --verbose or QT_LOGGING_RULES turned them on.
QtMessageHandler g_previousHandler = nullptr;

void dropMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!context.category || std::strncmp(context.category, "tolvane.", 8) != 0) {
        return;
    }
    if (g_previousHandler) {
        g_previousHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
}

class QuietMessages {
public:
    QuietMessages() : m_previous(qInstallMessageHandler(dropMessage)) { g_previousHandler = m_previous; }
    ~QuietMessages() { qInstallMessageHandler(m_previous); }
    QuietMessages(const QuietMessages&) = delete;
    QuietMessages& operator=(const QuietMessages&) = delete;

private:
    QtMessageHandler m_previous;
};

} // namespace

std::optional<int> runAccountCommand(const QStringList& args)
{
    if (args.size() < 2) {
        return std::nullopt;
    }
    const QString& option = args.at(1);
    if (option != kSignIn && option != kPair && option != kWhoAmI && option != kNewCode &&
        option != kSignOut) {
        return std::nullopt;
    }
    if (option == kSignIn && args.size() < 4) {
        printLine(QStringLiteral("usage: tolvane --signin SERVER EMAIL"));
        return kNotSignedIn;
    }
    if (option == kPair && args.size() < 4) {
        printLine(QStringLiteral("usage: tolvane --pair SERVER CODE"));
        return kNotSignedIn;
    }

    const QuietMessages quiet;
    // The transport's network thread runs an event loop, which wants an application
    // object; the entry point has not made one for the command-line modes.
    static int argc = 1;
    static char name[] = "tolvane";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> ownApplication;
    if (!QCoreApplication::instance()) {
        ownApplication = std::make_unique<QCoreApplication>(argc, argv);
    }

    // The command runs on a thread of its own; this thread only waits. The status is
    // written before the release and read after the acquire, which orders the two.
    QSemaphore finished(0);
    int status = kSuccess;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        status = runCommand(args);
        finished.release();
    }));
    worker->start();
    finished.acquire();
    worker->wait();
    return status;
}
