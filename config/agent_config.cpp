// SPDX-License-Identifier: MIT
#include "config/agent_config.h"

#include "config/config_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr auto kConfigEnv = "VORNIK_CONFIG_PATH";
constexpr auto kDefaultRelativePath = ".fennick/config.json";

// $HOME, or the account's home directory from the user database when HOME is not set
// (as under some service managers); QDir::homePath() would give "/" then.
QString homeDirectory()
{
    if (!qgetenv("HOME").isEmpty()) {
        return QDir::homePath();
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
    struct passwd entry{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] != '\0') {
        return QFile::decodeName(found->pw_dir);
    }
    return QDir::homePath();
}

QString resolveFilePath()
{
    const QByteArray env = qgetenv(kConfigEnv);
    if (!env.isEmpty()) {
        return QFileInfo(QFile::decodeName(env)).absoluteFilePath();
    }
    return QDir(homeDirectory()).filePath(QString::fromLatin1(kDefaultRelativePath));
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Creates `dir` and every missing parent with mode 0700; existing ones stay untouched.
std::optional<QString> makeDirectories(const QString& dir)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(dir));
    struct stat st{};
    if (::stat(native.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return std::nullopt;
        }
        return QStringLiteral("could not create directory %1: %2")
            .arg(dir, QString::fromLocal8Bit(std::strerror(ENOTDIR)));
    }
    const QString parent = QFileInfo(QDir::cleanPath(dir)).path();
    if (parent != dir && parent != QDir::cleanPath(dir)) {
        if (auto failure = makeDirectories(parent)) {
            return failure;
        }
    }
    if (::mkdir(native.constData(), kDirectoryMode) != 0) {
        if (errno == EEXIST) {
            return std::nullopt; // made meanwhile by someone else
        }
        return QStringLiteral("could not create directory %1: %2").arg(dir, errnoText());
    }
    // mkdir applies the umask; the directory must be exactly owner-only.
    if (::chmod(native.constData(), kDirectoryMode) != 0) {
        return QStringLiteral("could not set permissions of %1: %2").arg(dir, errnoText());
    }
    return std::nullopt;
}

// Logs why load() found no record, once for each new reason: the application reads the
// file every few seconds, and a signed-out state lasts. An empty reason (a record was
// read) forgets the last one.
void sayWhyAbsent(const QString& reason)
{
    static QMutex mutex;
    static QString last;
    const QMutexLocker lock(&mutex);
    if (reason == last) {
        return;
    }
    last = reason;
    if (!reason.isEmpty()) {
        qCInfo(lcConfig).noquote() << reason;
    }
}

bool writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

} // namespace

QString AgentConfig::filePath()
{
    // A function-local static is initialised exactly once, also under concurrent first use.
    static const QString path = resolveFilePath();
    return path;
}

QUrl AgentConfig::fileURL()
{
    return QUrl::fromLocalFile(filePath());
}

std::optional<AgentConfig> AgentConfig::decode(const QByteArray& bytes)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = doc.object();
    const QJsonValue serverURL = object.value(QLatin1String("serverURL"));
    const QJsonValue token = object.value(QLatin1String("token"));
    const QJsonValue email = object.value(QLatin1String("email"));
    if (!serverURL.isString() || !token.isString()) {
        return std::nullopt;
    }
    AgentConfig config;
    config.serverURL = serverURL.toString();
    config.token = token.toString();
    if (email.isString()) {
        config.email = email.toString();
    } else if (!email.isUndefined() && !email.isNull()) {
        return std::nullopt;
    }
    return config;
}

QByteArray AgentConfig::encode() const
{
    // QJsonObject keeps its keys sorted, which gives the file's key order.
    QJsonObject object;
    object.insert(QLatin1String("serverURL"), serverURL);
    object.insert(QLatin1String("token"), token);
    if (email) {
        object.insert(QLatin1String("email"), *email);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// The file's bytes when it is a regular file of at most kMaxFileBytes. A FIFO, a device
// or a directory is refused without reading (a FIFO without a writer would block the
// open, /dev/zero would never end), and so is a file that outgrows the limit while read.
static std::optional<QByteArray> readConfigFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        sayWhyAbsent(QStringLiteral("no configuration: %1: %2").arg(path, errnoText()));
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > AgentConfig::kMaxFileBytes) {
        sayWhyAbsent(QStringLiteral("configuration ignored: %1 is not a regular file of at most %2 bytes")
                         .arg(path)
                         .arg(AgentConfig::kMaxFileBytes));
        return std::nullopt;
    }
    QByteArray bytes(static_cast<qsizetype>(st.st_size) + 1, Qt::Uninitialized);
    qsizetype size = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + size, static_cast<size_t>(bytes.size() - size));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        size += n;
        if (size > AgentConfig::kMaxFileBytes) {
            return std::nullopt;
        }
        if (size == bytes.size()) {
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, AgentConfig::kMaxFileBytes + 1));
        }
    }
    bytes.truncate(size);
    return bytes;
}

std::optional<AgentConfig> AgentConfig::load()
{
    const std::optional<QByteArray> bytes = readConfigFile(filePath());
    if (!bytes) {
        return std::nullopt;
    }
    std::optional<AgentConfig> config = decode(*bytes);
    if (!config) {
        // The reason only: the file's content holds the token.
        sayWhyAbsent(QStringLiteral("configuration ignored: %1 is not a JSON object with the strings "
                                    "serverURL and token")
                         .arg(filePath()));
    } else {
        sayWhyAbsent(QString());
    }
    return config;
}

std::optional<QString> AgentConfig::save() const
{
    const QString path = filePath();
    const QString dir = QFileInfo(path).absolutePath();
    if (auto failure = makeDirectories(dir)) {
        return failure;
    }

    const QByteArray bytes = encode();

    // mkstemp creates the file with O_EXCL and at most mode 0600; fchmod pins it to
    // exactly 0600 before the first byte of the token is written.
    QByteArray tempName = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkstemp(tempName.data());
    if (fd < 0) {
        return QStringLiteral("could not write %1: %2").arg(path, errnoText());
    }
    auto discard = [&](const QString& what) {
        const QString text = QStringLiteral("%1 %2: %3").arg(what, path, errnoText());
        ::close(fd);
        ::unlink(tempName.constData());
        return text;
    };
    if (::fchmod(fd, kFileMode) != 0) {
        return discard(QStringLiteral("could not set permissions of"));
    }
    if (!writeAll(fd, bytes) || ::fsync(fd) != 0) {
        return discard(QStringLiteral("could not write"));
    }
    if (::close(fd) != 0) {
        const QString text = QStringLiteral("could not write %1: %2").arg(path, errnoText());
        ::unlink(tempName.constData());
        return text;
    }
    if (::rename(tempName.constData(), QFile::encodeName(path).constData()) != 0) {
        const QString text = QStringLiteral("could not replace %1: %2").arg(path, errnoText());
        ::unlink(tempName.constData());
        return text;
    }
    if (::chmod(QFile::encodeName(path).constData(), kFileMode) != 0) {
        return QStringLiteral("could not set permissions of %1: %2").arg(path, errnoText());
    }
    return std::nullopt;
}

void AgentConfig::remove()
{
    ::unlink(QFile::encodeName(filePath()).constData());
}

QString AgentConfig::savedServerURL(const QString& typed)
{
    auto strip = [](QChar c) {
        return c == QLatin1Char('/') || c == QLatin1Char(' ') || c == QLatin1Char('\n');
    };
    qsizetype begin = 0;
    qsizetype end = typed.size();
    while (begin < end && strip(typed.at(begin))) {
        ++begin;
    }
    while (end > begin && strip(typed.at(end - 1))) {
        --end;
    }
    return typed.mid(begin, end - begin);
}

std::optional<QUrl> AgentConfig::legacyPairingURL() const
{
    // Query values keep ':' '/' '?' '@' and the sub-delimiters that are not query
    // separators; '&', '=', '+', '#', '%' and spaces are escaped.
    static const QByteArray keep = ":/?@!$'()*,;";
    const QByteArray text = "vornik://configure?url=" + QUrl::toPercentEncoding(serverURL, keep) +
        "&token=" + QUrl::toPercentEncoding(token, keep);
    const QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);
    if (!url.isValid()) {
        return std::nullopt;
    }
    return url;
}
