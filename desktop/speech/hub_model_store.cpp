// SPDX-License-Identifier: MIT
#include "desktop/speech/hub_model_store.h"

#include "desktop/atomic_file.h"
#include "desktop/speech/speech_log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultEndpoint = "https://huggingface.co";
constexpr const char* kRevision = "main";
constexpr const char* kIncomplete = ".incomplete";
constexpr qint64 kHashChunk = 1 << 20;

// Only what a recogniser reads: configuration, tokenizer and safetensors weights; never
// the same weights again in other formats (pytorch_model.bin, tf_model.h5, ...).
bool wanted(const QString& path)
{
    if (path.contains(QLatin1Char('/')) || path.startsWith(QLatin1Char('.')))
        return false;
    return path.endsWith(QLatin1String(".json")) || path.endsWith(QLatin1String(".txt")) ||
        path.endsWith(QLatin1String(".safetensors"));
}

// A hub name is ORG/NAME of letters, digits and - _ .; anything else could leave the
// cache folder once it is part of a path.
bool validName(const QString& name)
{
    static const QRegularExpression re(
        QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.-]*/[A-Za-z0-9][A-Za-z0-9_.-]*$"));
    return re.match(name).hasMatch() && !name.contains(QLatin1String(".."));
}

bool validHash(const QString& hash)
{
    static const QRegularExpression re(QStringLiteral("^([0-9a-f]{40}|[0-9a-f]{64})$"));
    return re.match(hash).hasMatch();
}

QString megabytes(qint64 bytes)
{
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// The hash a blob is named after: sha256 of the content for large (LFS) files, git's blob
// id (sha1 of "blob <size>\0" + content) for the others.
std::shared_ptr<QCryptographicHash> newHash(bool lfs, qint64 size)
{
    auto hash =
        std::make_shared<QCryptographicHash>(lfs ? QCryptographicHash::Sha256 : QCryptographicHash::Sha1);
    if (!lfs) {
        hash->addData(QByteArray("blob ") + QByteArray::number(size));
        hash->addData(QByteArray(1, '\0'));
    }
    return hash;
}

// Adds the first `bytes` of the file to `hash`; false when it cannot be read.
bool hashFile(const QString& path, qint64 bytes, QCryptographicHash* hash)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    qint64 left = bytes;
    while (left > 0) {
        const QByteArray chunk = file.read(std::min(left, kHashChunk));
        if (chunk.isEmpty())
            return false;
        hash->addData(chunk);
        left -= chunk.size();
    }
    return true;
}

QString cacheFromEnvironment()
{
    const QString hubCache = qEnvironmentVariable("HF_HUB_CACHE");
    if (!hubCache.isEmpty())
        return hubCache;
    const QString home = qEnvironmentVariable("HF_HOME");
    if (!home.isEmpty())
        return QDir(home).filePath(QStringLiteral("hub"));
    QString xdgCache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (xdgCache.isEmpty())
        xdgCache = QDir::home().filePath(QStringLiteral(".cache"));
    return QDir(xdgCache).filePath(QStringLiteral("huggingface/hub"));
}

// The nearest existing folder of `path`, for asking about free space before it exists.
QString existingAncestor(QString path)
{
    while (!path.isEmpty() && !QFileInfo(path).isDir()) {
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            break;
        path = parent;
    }
    return path;
}

} // namespace

struct HubModelStore::File {
    QString path; // inside the snapshot
    QString hash; // the blob's name
    qint64 size = 0;
    bool lfs = false; // sha256-named, resumable
};

struct HubModelStore::Job {
    QString name;
    QString commit;
    QList<File> files; // those still to fetch or link
    int index = -1;
    qint64 total = 0;     // bytes of all wanted files
    qint64 doneBytes = 0; // bytes of the files already in place
    QNetworkReply* reply = nullptr;
    int fd = -1;
    qint64 offset = 0;   // bytes of the current file on disk
    qint64 received = 0; // bytes of the current file written in this transfer
    qint64 rangeFrom = -1;
    std::shared_ptr<QCryptographicHash> hash;
    QString writeError;
    bool noSpace = false;
    QElapsedTimer lastProgress;

    ~Job()
    {
        if (reply) {
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        }
        if (fd >= 0)
            ::close(fd);
    }
};

HubModelStore::Location HubModelStore::Location::fromEnvironment()
{
    Location where;
    QString endpoint = qEnvironmentVariable("HF_ENDPOINT");
    if (endpoint.isEmpty())
        endpoint = QString::fromLatin1(kDefaultEndpoint);
    while (endpoint.endsWith(QLatin1Char('/')))
        endpoint.chop(1);
    where.endpoint = QUrl(endpoint);
    where.cacheDir = cacheFromEnvironment();
    return where;
}

QList<SpeechModelOffer> HubModelStore::whisperOffers()
{
    // The sizes of the files fetched (configuration, tokenizer, safetensors weights).
    return {
        {QStringLiteral("openai/whisper-tiny"), QStringLiteral("Whisper tiny"), 155434424},
        {QStringLiteral("openai/whisper-base"), QStringLiteral("Whisper base"), 294776748},
        {QStringLiteral("openai/whisper-small"), QStringLiteral("Whisper small"), 971367937},
    };
}

HubModelStore::HubModelStore(Location location, QList<SpeechModelOffer> offers, QObject* parent)
    : SpeechModelStore(parent), m_location(std::move(location)), m_offers(std::move(offers))
{
}

HubModelStore::~HubModelStore() = default;

QString HubModelStore::repoFolder(const QString& name) const
{
    QString folder = QStringLiteral("models--") + name;
    folder.replace(QLatin1Char('/'), QLatin1String("--"));
    return QDir(m_location.cacheDir).filePath(folder);
}

std::optional<QString> HubModelStore::modelFolder(const QString& name) const
{
    if (!validName(name))
        return std::nullopt;
    QFile ref(QDir(repoFolder(name)).filePath(QStringLiteral("refs/%1").arg(QLatin1String(kRevision))));
    if (!ref.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString commit = QString::fromLatin1(ref.read(128)).trimmed();
    if (!validHash(commit))
        return std::nullopt;
    const QString folder = QDir(repoFolder(name)).filePath(QStringLiteral("snapshots/") + commit);
    if (speechModelFolderProblem(folder))
        return std::nullopt;
    return folder;
}

QString HubModelStore::downloading() const
{
    return m_job ? m_job->name : QString();
}

QString HubModelStore::hostName() const
{
    return m_location.endpoint.host().isEmpty() ? m_location.endpoint.toString() : m_location.endpoint.host();
}

std::optional<QString> HubModelStore::verifySnapshot(const QString& folder)
{
    const QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    if (entries.isEmpty())
        return QStringLiteral("%1 holds no files").arg(folder);
    for (const QFileInfo& entry : entries) {
        const QFileInfo blob(entry.canonicalFilePath());
        const QString hash = blob.fileName();
        if (!validHash(hash))
            return QStringLiteral("%1 is not a blob of the hub cache").arg(entry.filePath());
        auto sum = newHash(hash.size() == 64, blob.size());
        if (!hashFile(blob.filePath(), blob.size(), sum.get()))
            return QStringLiteral("cannot read %1").arg(entry.filePath());
        if (QString::fromLatin1(sum->result().toHex()) != hash)
            return QStringLiteral("%1 does not match its hash %2").arg(entry.filePath(), hash);
    }
    return std::nullopt;
}

// --- the download ----------------------------------------------------------------------------

void HubModelStore::download(const QString& name)
{
    cancel();
    m_lastFailure = Failure::None;
    m_job = std::make_unique<Job>();
    m_job->name = name;
    ++m_generation;
    if (!validName(name)) {
        const quint64 generation = m_generation;
        QMetaObject::invokeMethod(
            this,
            [this, generation, name] {
                if (generation == m_generation)
                    fail(QStringLiteral("\"%1\" is not a model name of the form ORG/NAME").arg(name));
            },
            Qt::QueuedConnection);
        return;
    }
    requestRevision();
}

void HubModelStore::cancel()
{
    ++m_generation;
    m_job.reset();
}

QNetworkReply* HubModelStore::get(const QUrl& url, qint64 rangeFrom)
{
    QNetworkRequest request{url};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(kStallTimeoutMs);
    // The bytes exactly as stored: offsets of a resumed download count in them.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("tolvane"));
    if (rangeFrom > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(rangeFrom) + '-');
    return m_network.get(request);
}

QString HubModelStore::brokeOff() const
{
    return QStringLiteral("The connection to %1 broke off. Download again to go on where it stopped.")
        .arg(hostName());
}

QString HubModelStore::replyProblem(QNetworkReply* reply) const
{
    const QString model = m_job ? m_job->name : QString();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The hub answers 401 for a repository that does not exist (or is private).
    if (status == 404 || status == 401)
        return QStringLiteral("Model \"%1\" was not found on %2.").arg(model, hostName());
    if (status == 403)
        return QStringLiteral("Model \"%1\" is not available from %2 (HTTP 403).").arg(model, hostName());
    if (status >= 400)
        return QStringLiteral("%1 answered HTTP %2 for %3; try again later.")
            .arg(hostName())
            .arg(status)
            .arg(model);
    switch (reply->error()) {
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // the stall time-out
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return QStringLiteral("No connection to %1 (%2). Check the network and try again.")
            .arg(hostName(), reply->errorString());
    case QNetworkReply::RemoteHostClosedError: return brokeOff();
    default: break;
    }
    return QStringLiteral("Download of %1 failed: %2").arg(model, reply->errorString());
}

void HubModelStore::getJson(const QString& path, std::function<void(const QJsonDocument&)> use)
{
    QUrl url = m_location.endpoint;
    url.setPath(url.path() + path);
    m_job->reply = get(url);
    connect(m_job->reply, &QNetworkReply::finished, this, [this, reply = m_job->reply, use = std::move(use)] {
        reply->deleteLater();
        m_job->reply = nullptr;
        if (reply->error() != QNetworkReply::NoError) {
            fail(replyProblem(reply), replyFailure(reply));
            return;
        }
        use(QJsonDocument::fromJson(reply->readAll()));
    });
}

void HubModelStore::requestRevision()
{
    getJson(QStringLiteral("/api/models/%1/revision/%2").arg(m_job->name, QLatin1String(kRevision)),
            [this](const QJsonDocument& answer) {
                const QString commit = answer.object().value("sha").toString();
                if (!validHash(commit)) {
                    fail(QStringLiteral("%1 gave no usable revision for %2.").arg(hostName(), m_job->name));
                    return;
                }
                m_job->commit = commit;
                requestTree();
            });
}

void HubModelStore::requestTree()
{
    getJson(QStringLiteral("/api/models/%1/tree/%2").arg(m_job->name, m_job->commit),
            [this](const QJsonDocument& answer) {
                const QJsonArray entries = answer.array();
                for (const QJsonValue& value : entries) {
                    const QJsonObject entry = value.toObject();
                    const QString path = entry.value("path").toString();
                    if (entry.value("type").toString() != QLatin1String("file") || !wanted(path))
                        continue;
                    File file;
                    file.path = path;
                    file.size = qint64(entry.value("size").toDouble());
                    const QJsonObject lfs = entry.value("lfs").toObject();
                    file.lfs = !lfs.isEmpty();
                    file.hash = file.lfs ? lfs.value("oid").toString() : entry.value("oid").toString();
                    if (!validHash(file.hash) || file.size < 0) {
                        fail(QStringLiteral("%1 listed %2 of %3 without a usable hash.")
                                 .arg(hostName(), path, m_job->name));
                        return;
                    }
                    m_job->files.append(file);
                    m_job->total += file.size;
                }
                const auto listed = [this](const QString& path) {
                    return std::any_of(m_job->files.cbegin(), m_job->files.cend(),
                                       [&path](const File& f) { return f.path == path; });
                };
                if (!listed(QStringLiteral("config.json")) || !listed(QStringLiteral("model.safetensors"))) {
                    fail(QStringLiteral("%1 has no safetensors model for %2.").arg(hostName(), m_job->name));
                    return;
                }
                planFiles();
            });
}

void HubModelStore::planFiles()
{
    Job& job = *m_job;
    const QDir repo(repoFolder(job.name));
    QList<File> missing;
    qint64 needed = 0;
    for (const File& file : std::as_const(job.files)) {
        const QString blob = repo.filePath(QStringLiteral("blobs/") + file.hash);
        if (QFileInfo(blob).isFile() && QFileInfo(blob).size() == file.size) {
            job.doneBytes += file.size;
            QString error;
            if (!placeFile(file, &error)) {
                fail(error);
                return;
            }
            continue;
        }
        const qint64 partial = file.lfs ? QFileInfo(blob + QLatin1String(kIncomplete)).size() : 0;
        needed += file.size - std::min(partial, file.size);
        missing.append(file);
    }
    const QString probe = existingAncestor(repo.path());
    const qint64 free = QStorageInfo(probe).bytesAvailable();
    if (needed > 0 && free >= 0 && needed > free) {
        fail(QStringLiteral("Not enough disk space for %1: %2 needed, %3 free in %4.")
                 .arg(job.name, megabytes(needed), megabytes(free), probe),
             Failure::DiskSpace);
        return;
    }
    if (!QDir().mkpath(repo.filePath(QStringLiteral("blobs"))) ||
        !QDir().mkpath(repo.filePath(QStringLiteral("refs")))) {
        fail(QStringLiteral("Cannot create the model folder %1.").arg(repo.path()));
        return;
    }
    job.files = missing;
    job.index = -1;
    job.lastProgress.start();
    emitProgress(true);
    nextFile();
}

void HubModelStore::nextFile()
{
    Job& job = *m_job;
    ++job.index;
    if (job.index >= job.files.size()) {
        complete();
        return;
    }
    const File& file = job.files[job.index];
    const QString partial = QDir(repoFolder(job.name))
                                .filePath(QStringLiteral("blobs/") + file.hash + QLatin1String(kIncomplete));
    const qint64 have = file.lfs ? QFileInfo(partial).size() : 0;
    if (have <= 0 || have > file.size) {
        QFile::remove(partial);
        startTransfer(0, newHash(file.lfs, file.size));
        return;
    }
    // What arrived earlier is read again for the hash, off the main thread (it can be
    // hundreds of megabytes).
    const quint64 generation = m_generation;
    QPointer<HubModelStore> self(this);
    QThreadPool::globalInstance()->start([self, generation, partial, have, lfs = file.lfs, size = file.size] {
        auto hash = newHash(lfs, size);
        const bool ok = hashFile(partial, have, hash.get());
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, ok, have, hash] {
                if (!self || generation != self->m_generation || !self->m_job)
                    return;
                if (ok)
                    self->startTransfer(have, hash);
                else
                    self->startTransfer(0,
                                        newHash(self->m_job->files[self->m_job->index].lfs,
                                                self->m_job->files[self->m_job->index].size));
            },
            Qt::QueuedConnection);
    });
}

void HubModelStore::startTransfer(qint64 offset, std::shared_ptr<QCryptographicHash> hash)
{
    Job& job = *m_job;
    const File& file = job.files[job.index];
    const QString partial = QDir(repoFolder(job.name))
                                .filePath(QStringLiteral("blobs/") + file.hash + QLatin1String(kIncomplete));
    const QByteArray path = QFile::encodeName(partial);
    job.fd =
        ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset > 0 ? O_APPEND : O_TRUNC), 0644);
    if (job.fd < 0) {
        fail(QStringLiteral("Cannot write %1: %2.")
                 .arg(partial, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    job.offset = offset;
    job.received = 0;
    job.rangeFrom = offset;
    job.hash = std::move(hash);
    job.writeError.clear();
    job.noSpace = false;
    if (offset == file.size) {
        // All of it arrived before; only the check and the name are missing.
        ::close(job.fd);
        job.fd = -1;
        finishFile();
        return;
    }
    QUrl url = m_location.endpoint;
    url.setPath(url.path() + QStringLiteral("/%1/resolve/%2/%3").arg(job.name, job.commit, file.path));
    job.reply = get(url, offset);
    connect(job.reply, &QNetworkReply::readyRead, this, &HubModelStore::receive);
    connect(job.reply, &QNetworkReply::finished, this, &HubModelStore::transferEnded);
    emitProgress(true);
}

void HubModelStore::receive()
{
    Job& job = *m_job;
    QNetworkReply* reply = job.reply;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200 && status != 206)
        return; // an error page: transferEnded() tells what went wrong
    if (job.received == 0 && job.rangeFrom > 0 && status == 200) {
        // The server ignored the range and sends the whole file: start the file afresh.
        if (::ftruncate(job.fd, 0) != 0 || ::lseek(job.fd, 0, SEEK_SET) != 0) {
            job.writeError = QString::fromLocal8Bit(std::strerror(errno));
            reply->abort();
            return;
        }
        const File& file = job.files[job.index];
        job.hash = newHash(file.lfs, file.size);
        job.offset = 0;
        job.rangeFrom = 0;
    }
    while (reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(std::min<qint64>(reply->bytesAvailable(), kHashChunk));
        const char* data = chunk.constData();
        qint64 left = chunk.size();
        while (left > 0) {
            const ssize_t n = ::write(job.fd, data, size_t(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                job.noSpace = n == 0 || errno == ENOSPC || errno == EDQUOT;
                job.writeError = QString::fromLocal8Bit(std::strerror(n == 0 ? ENOSPC : errno));
                reply->abort();
                return;
            }
            data += n;
            left -= n;
        }
        job.hash->addData(chunk);
        job.received += chunk.size();
    }
    emitProgress(false);
}

void HubModelStore::transferEnded()
{
    Job& job = *m_job;
    QNetworkReply* reply = job.reply;
    if (reply->error() == QNetworkReply::NoError)
        receive();
    job.reply = nullptr;
    reply->deleteLater();
    ::close(job.fd);
    job.fd = -1;
    File file = job.files[job.index];
    const QDir repo(repoFolder(job.name));
    const QString partial = repo.filePath(QStringLiteral("blobs/") + file.hash + QLatin1String(kIncomplete));
    if (!job.writeError.isEmpty()) {
        if (job.noSpace)
            fail(QStringLiteral("Not enough disk space to download %1 into %2.").arg(job.name, repo.path()),
                 Failure::DiskSpace);
        else
            fail(QStringLiteral("Cannot write %1: %2.").arg(partial, job.writeError));
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 416 && job.rangeFrom > 0) {
        // The part on disk does not fit what the hub has now: fetch the file anew.
        QFile::remove(partial);
        startTransfer(0, newHash(file.lfs, file.size));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        if (!file.lfs)
            QFile::remove(partial);
        fail(replyProblem(reply), replyFailure(reply));
        return;
    }
    finishFile();
}

void HubModelStore::finishFile()
{
    Job& job = *m_job;
    const File file = job.files[job.index];
    const QDir repo(repoFolder(job.name));
    const QString partial = repo.filePath(QStringLiteral("blobs/") + file.hash + QLatin1String(kIncomplete));
    const qint64 size = job.offset + job.received;
    if (size < file.size) {
        // A body that ended early is an interrupted transfer, whatever the connection said:
        // the part of a large file is kept for the next download to go on from.
        if (!file.lfs)
            QFile::remove(partial);
        fail(brokeOff());
        return;
    }
    const QString digest = QString::fromLatin1(job.hash->result().toHex());
    if (size != file.size || digest != file.hash) {
        // Damaged or not the file the hub listed: nothing of it is kept.
        QFile::remove(partial);
        fail(QStringLiteral("%1 of %2 arrived damaged (%3) and was deleted. Download again.")
                 .arg(file.path, job.name,
                      size != file.size ? QStringLiteral("%1 bytes instead of %2").arg(size).arg(file.size)
                                        : QStringLiteral("its checksum does not match the hub's")),
             Failure::Damaged);
        return;
    }
    const QString blob = repo.filePath(QStringLiteral("blobs/") + file.hash);
    QFile::remove(blob);
    if (!QFile::rename(partial, blob)) {
        fail(QStringLiteral("Cannot write %1.").arg(blob));
        return;
    }
    QString error;
    if (!placeFile(file, &error)) {
        fail(error);
        return;
    }
    job.doneBytes += file.size;
    job.offset = 0;
    job.received = 0;
    nextFile();
}

bool HubModelStore::placeFile(const File& file, QString* error)
{
    const QDir repo(repoFolder(m_job->name));
    const QString blob = repo.filePath(QStringLiteral("blobs/") + file.hash);
    const QString link = repo.filePath(QStringLiteral("snapshots/%1/%2").arg(m_job->commit, file.path));
    const QFileInfo linkInfo(link);
    if (!QDir().mkpath(linkInfo.path())) {
        *error = QStringLiteral("Cannot create the model folder %1.").arg(linkInfo.path());
        return false;
    }
    if (linkInfo.isSymLink() || linkInfo.exists()) {
        if (linkInfo.canonicalFilePath() == QFileInfo(blob).canonicalFilePath())
            return true;
        QFile::remove(link);
    }
    // Relative, as the hub's own tools make them, so the cache can move.
    const QByteArray target = QFile::encodeName(QDir(linkInfo.path()).relativeFilePath(blob));
    if (::symlink(target.constData(), QFile::encodeName(link).constData()) == 0)
        return true;
    // A file system without symbolic links: a copy serves as well.
    if (QFile::copy(blob, link))
        return true;
    *error = QStringLiteral("Cannot write %1.").arg(link);
    return false;
}

void HubModelStore::complete()
{
    const QDir repo(repoFolder(m_job->name));
    const QString ref = repo.filePath(QStringLiteral("refs/") + QLatin1String(kRevision));
    if (writeFileAtomically(ref, m_job->commit.toLatin1())) {
        fail(QStringLiteral("Cannot write %1.").arg(ref));
        return;
    }
    emitProgress(true);
    const QString name = m_job->name;
    m_job.reset();
    qCInfo(lcSpeech) << "speech model" << name << "complete";
    emit finished(name, QString());
}

HubModelStore::Failure HubModelStore::replyFailure(QNetworkReply* reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 404 || status == 401 || status == 403)
        return Failure::NotFound;
    return status == 0 ? Failure::Network : Failure::Other;
}

void HubModelStore::fail(const QString& message, Failure kind)
{
    m_lastFailure = kind;
    const QString name = m_job ? m_job->name : QString();
    m_job.reset();
    qCInfo(lcSpeech) << "speech model download failed:" << message;
    emit finished(name, message);
}

void HubModelStore::emitProgress(bool force)
{
    Job& job = *m_job;
    if (!force && job.lastProgress.isValid() && job.lastProgress.elapsed() < kProgressIntervalMs)
        return;
    job.lastProgress.restart();
    emit progress(job.name, job.doneBytes + job.offset + job.received, job.total);
}
