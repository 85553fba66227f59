// SPDX-License-Identifier: MIT
// The hub model store against a local hub that answers with the URL shapes and headers of
// huggingface.co: the model API, the tree listing, resolve with a redirect for large files,
// ranges.
#include "desktop/speech/hub_model_store.h"
#include "tests/support/fixture_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <mutex>

#include <sys/mount.h>

namespace {

constexpr const char* kModel = "openai/whisper-test";
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (char& c : bytes)
        c = char(gen.bounded(256));
    return bytes;
}

QByteArray gitBlobId(const QByteArray& content)
{
    return QCryptographicHash::hash("blob " + QByteArray::number(content.size()) + '\0' + content,
                                    QCryptographicHash::Sha1)
        .toHex();
}

QByteArray sha256(const QByteArray& content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

// A hub with one model. Large files are LFS: resolve answers 302 to a content URL named
// by the sha256 (as the hub sends large files to its CDN), with X-Linked-Etag and
// X-Linked-Size. The handler runs on the server's thread.
class FakeHub {
public:
    struct File {
        QByteArray path;
        QByteArray content;
        bool lfs = false;
        qint64 listedSize = -1; // the size the tree claims, when not the real one
    };

    FakeHub()
    {
        files = {
            {"config.json", R"({"model_type": "whisper"})", false},
            {"vocab.json", R"({"a": 0})", false},
            {"merges.txt", "#version: 0.2\n", false},
            {"README.md", "# readme\n", false},
            {"model.safetensors", randomBytes(300000), true},
            {"pytorch_model.bin", randomBytes(1000), true},
        };
        server.setHandler([this](const FixtureServer::Request& r) { return answer(r); });
    }

    QUrl endpoint() const { return server.url(); }
    File& file(const QByteArray& path)
    {
        for (File& f : files)
            if (f.path == path)
                return f;
        qFatal("no such file");
    }
    QList<FixtureServer::Request> contentRequests() const
    {
        QList<FixtureServer::Request> out;
        for (const auto& r : server.requests())
            if (!r.path.startsWith("/api/"))
                out.append(r);
        return out;
    }

    QList<File> files;
    // Knobs, read on the server thread.
    std::atomic<qint64> cutAfter{-1};    // the first large transfer stops after this many bytes
    std::atomic<bool> corrupt{false};    // large files arrive with one byte changed
    std::function<void()> beforeContent; // runs before a large file is sent
    FixtureServer server;

private:
    FixtureServer::Response answer(const FixtureServer::Request& r)
    {
        const QByteArray repo = QByteArray("/") + kModel;
        const QByteArray api = QByteArray("/api/models/") + kModel;
        if (r.path == api + "/revision/main")
            return FixtureServer::Response::fixed(
                200, QJsonDocument(QJsonObject{{"id", kModel}, {"sha", kCommit}}).toJson());
        if (r.path == api + "/tree/" + kCommit)
            return FixtureServer::Response::fixed(200, tree());
        if (r.path.startsWith("/api/models/"))
            return FixtureServer::Response::fixed(401, R"({"error":"Repository not found"})",
                                                  "application/json", {{"X-Error-Code", "RepoNotFound"}});
        for (const File& f : std::as_const(files)) {
            const QByteArray etag = f.lfs ? sha256(f.content) : gitBlobId(f.content);
            if (r.path == repo + "/resolve/" + kCommit + "/" + f.path) {
                if (f.lfs)
                    return FixtureServer::Response::fixed(
                        302, QByteArray(), QByteArray(),
                        {{"Location", "/cdn/" + etag},
                         {"X-Linked-Etag", '"' + etag + '"'},
                         {"X-Linked-Size", QByteArray::number(f.content.size())},
                         {"X-Repo-Commit", kCommit}});
                return content(r, f.content, etag);
            }
            if (f.lfs && r.path == "/cdn/" + etag) {
                if (beforeContent)
                    beforeContent();
                QByteArray body = f.content;
                if (corrupt)
                    body[body.size() / 2] = char(body[body.size() / 2] ^ 0x55);
                return content(r, body, etag);
            }
        }
        return FixtureServer::Response::fixed(404, "Entry not found", "text/plain");
    }

    FixtureServer::Response content(const FixtureServer::Request& r, const QByteArray& body,
                                    const QByteArray& etag)
    {
        qint64 from = 0;
        const QByteArray range = r.header("Range");
        if (range.startsWith("bytes=") && range.endsWith('-'))
            from = range.mid(6, range.size() - 7).toLongLong();
        if (from >= body.size() && from > 0)
            return FixtureServer::Response::fixed(
                416, QByteArray(), QByteArray(),
                {{"Content-Range", "bytes */" + QByteArray::number(body.size())}});
        QList<FixtureServer::Header> headers{{"ETag", '"' + etag + '"'}, {"Accept-Ranges", "bytes"}};
        if (from > 0)
            headers.append({"Content-Range",
                            "bytes " + QByteArray::number(from) + '-' + QByteArray::number(body.size() - 1) +
                                '/' + QByteArray::number(body.size())});
        FixtureServer::Response response = FixtureServer::Response::fixed(
            from > 0 ? 206 : 200, body.mid(from), "application/octet-stream", headers);
        const qint64 cut = body.size() > 1000 ? cutAfter.exchange(-1) : -1;
        if (cut >= 0) {
            // The connection breaks off: the full length announced, part of the body sent.
            QByteArray& bytes = response.writes.first().bytes;
            bytes.chop(body.size() - from - cut);
        }
        return response;
    }

    QByteArray tree() const
    {
        QJsonArray entries;
        for (const File& f : files) {
            const qint64 size = f.listedSize >= 0 ? f.listedSize : f.content.size();
            QJsonObject entry{{"type", "file"},
                              {"path", QString::fromLatin1(f.path)},
                              {"size", double(size)},
                              {"oid", QString::fromLatin1(gitBlobId(f.content))}};
            if (f.lfs)
                entry.insert("lfs",
                             QJsonObject{{"oid", QString::fromLatin1(sha256(f.content))},
                                         {"size", double(size)},
                                         {"pointerSize", 134}});
            entries.append(entry);
        }
        return QJsonDocument(entries).toJson();
    }
};

// One download run to its end.
struct Run {
    QString error;
    bool ended = false;
    QList<std::pair<qint64, qint64>> progress;
};

Run downloadModel(HubModelStore& store, const QString& name = QString::fromLatin1(kModel))
{
    Run run;
    QObject context;
    QObject::connect(
        &store, &SpeechModelStore::progress, &context,
        [&run](const QString&, qint64 received, qint64 total) { run.progress.append({received, total}); });
    QObject::connect(&store, &SpeechModelStore::finished, &context,
                     [&run](const QString&, const QString& error) {
                         run.ended = true;
                         run.error = error;
                     });
    store.download(name);
    if (!QTest::qWaitFor([&run] { return run.ended; }, 20000))
        run.error = QStringLiteral("(the download did not end)");
    return run;
}

// A tmpfs of `kilobytes` mounted on a fresh folder, unmounted at the end (root only).
class SmallDisk {
public:
    explicit SmallDisk(int kilobytes)
    {
        const QByteArray path = QFile::encodeName(m_dir.path());
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k";
        m_mounted = ::mount("tmpfs", path.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

} // namespace

class TestModelStore : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_cache;
    QString m_blobs;
    QString m_snapshot;

    HubModelStore::Location location(const FakeHub& hub, const QString& cache = QString()) const
    {
        return {hub.endpoint(), cache.isEmpty() ? m_cache.path() : cache};
    }

private slots:
    void init()
    {
        QDir(m_cache.path()).removeRecursively();
        QDir().mkpath(m_cache.path());
        const QString repo = m_cache.filePath(QStringLiteral("models--openai--whisper-test"));
        m_blobs = repo + QStringLiteral("/blobs/");
        m_snapshot = repo + QStringLiteral("/snapshots/") + QLatin1String(kCommit);
    }

    void locationFromEnvironment_data()
    {
        QTest::addColumn<QString>("hubCache");
        QTest::addColumn<QString>("hfHome");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("expectedCache");
        QTest::addColumn<QString>("expectedEndpoint");
        const QString home = QDir::homePath();
        QTest::newRow("defaults") << QString() << QString() << QString() << home + "/.cache/huggingface/hub"
                                  << "https://huggingface.co";
        QTest::newRow("HF_HOME") << QString() << "/data/hf" << QString() << "/data/hf/hub"
                                 << "https://huggingface.co";
        QTest::newRow("HF_HUB_CACHE wins") << "/srv/hub" << "/data/hf" << "http://127.0.0.1:9/"
                                           << "/srv/hub" << "http://127.0.0.1:9";
    }
    void locationFromEnvironment()
    {
        QFETCH(QString, hubCache);
        QFETCH(QString, hfHome);
        QFETCH(QString, endpoint);
        const auto set = [](const char* name, const QString& value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value.toLocal8Bit());
        };
        set("HF_HUB_CACHE", hubCache);
        set("HF_HOME", hfHome);
        set("HF_ENDPOINT", endpoint);
        set("XDG_CACHE_HOME", QString());
        QFETCH(QString, expectedCache);
        QFETCH(QString, expectedEndpoint);
        const auto where = HubModelStore::Location::fromEnvironment();
        QCOMPARE(where.cacheDir, expectedCache);
        QCOMPARE(where.endpoint.toString(), expectedEndpoint);
    }

    // The hub cache layout that other tools read: blobs named by hash, the snapshot of
    // symbolic links, refs/main; only the files a recogniser reads.
    void downloadsIntoTheHubLayout()
    {
        FakeHub hub;
        HubModelStore store(location(hub));
        QCOMPARE(store.modelFolder(QString::fromLatin1(kModel)), std::nullopt);
        const Run run = downloadModel(store);
        QCOMPARE(run.error, QString());

        QFile ref(m_cache.filePath("models--openai--whisper-test/refs/main"));
        QVERIFY(ref.open(QIODevice::ReadOnly));
        QCOMPARE(ref.readAll(), QByteArray(kCommit));
        const QByteArray weights = hub.file("model.safetensors").content;
        const QFileInfo model(m_snapshot + "/model.safetensors");
        QVERIFY(model.isSymLink());
        QCOMPARE(model.symLinkTarget(), QFileInfo(m_blobs + sha256(weights)).absoluteFilePath());
        QCOMPARE(QFile::symLinkTarget(m_snapshot + "/config.json"),
                 QFileInfo(m_blobs + gitBlobId(hub.file("config.json").content)).absoluteFilePath());
        QFile blob(model.filePath());
        QVERIFY(blob.open(QIODevice::ReadOnly));
        QCOMPARE(blob.readAll(), weights);
        QVERIFY(!QFileInfo::exists(m_snapshot + "/README.md"));
        QVERIFY(!QFileInfo::exists(m_snapshot + "/pytorch_model.bin"));
        QCOMPARE(store.modelFolder(QString::fromLatin1(kModel)), std::optional<QString>(m_snapshot));
        QCOMPARE(HubModelStore::verifySnapshot(m_snapshot), std::nullopt);

        // Progress counts up to the size of what was fetched.
        QVERIFY(!run.progress.isEmpty());
        const qint64 total = weights.size() + hub.file("config.json").content.size() +
            hub.file("vocab.json").content.size() + hub.file("merges.txt").content.size();
        QCOMPARE(run.progress.last(), std::make_pair(total, total));

        // A complete model is not fetched again.
        const auto before = hub.contentRequests().size();
        QCOMPARE(downloadModel(store).error, QString());
        QCOMPARE(hub.contentRequests().size(), before);
    }

    void resumesAnInterruptedDownload()
    {
        FakeHub hub;
        hub.cutAfter = 120000;
        HubModelStore store(location(hub));
        const QByteArray weights = hub.file("model.safetensors").content;
        const QString partial = m_blobs + sha256(weights) + ".incomplete";

        const Run broken = downloadModel(store);
        QVERIFY2(broken.error.contains("broke off"), qPrintable(broken.error));
        QCOMPARE(QFileInfo(partial).size(), 120000);
        QCOMPARE(store.modelFolder(QString::fromLatin1(kModel)), std::nullopt);
        QVERIFY(!QFileInfo::exists(m_snapshot + "/model.safetensors"));

        // A new store (as after a restart) goes on from where the first stopped.
        HubModelStore again(location(hub));
        QCOMPARE(downloadModel(again).error, QString());
        const auto requests = hub.contentRequests();
        QCOMPARE(requests.last().path, "/cdn/" + sha256(weights));
        QCOMPARE(requests.last().header("Range"), QByteArray("bytes=120000-"));
        QFile blob(m_snapshot + "/model.safetensors");
        QVERIFY(blob.open(QIODevice::ReadOnly));
        QCOMPARE(blob.readAll(), weights);
        QVERIFY(!QFileInfo::exists(partial));
    }

    void cancelKeepsThePartForLater()
    {
        FakeHub hub;
        std::atomic<bool> started{false};
        std::atomic<bool> slow{true};
        hub.beforeContent = [&started, &slow] {
            started = true;
            if (slow)
                QThread::msleep(300);
        };
        HubModelStore store(location(hub));
        QSignalSpy finished(&store, &SpeechModelStore::finished);
        store.download(QString::fromLatin1(kModel));
        QVERIFY(QTest::qWaitFor([&started] { return started.load(); }, 10000));
        QCOMPARE(store.downloading(), QString::fromLatin1(kModel));
        store.cancel();
        QCOMPARE(store.downloading(), QString());
        QTest::qWait(600);
        QCOMPARE(finished.count(), 0); // cancelling is silent
        QCOMPARE(store.modelFolder(QString::fromLatin1(kModel)), std::nullopt);
        slow = false;
        QCOMPARE(downloadModel(store).error, QString());
        QVERIFY(store.modelFolder(QString::fromLatin1(kModel)));
    }

    void refusesAWrongChecksumAndKeepsNothing()
    {
        FakeHub hub;
        hub.corrupt = true;
        HubModelStore store(location(hub));
        const Run run = downloadModel(store);
        QVERIFY2(run.error.contains("model.safetensors") && run.error.contains("damaged"),
                 qPrintable(run.error));
        const QString hash = QString::fromLatin1(sha256(hub.file("model.safetensors").content));
        QVERIFY(!QFileInfo::exists(m_blobs + hash));
        QVERIFY(!QFileInfo::exists(m_blobs + hash + ".incomplete"));
        QVERIFY(!QFileInfo(m_snapshot + "/model.safetensors").isSymLink());
        QVERIFY(!QFileInfo::exists(m_cache.filePath("models--openai--whisper-test/refs/main")));
        QCOMPARE(store.modelFolder(QString::fromLatin1(kModel)), std::nullopt);
    }

    void errorsInPlainWords_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("missing model") << "openai/whisper-nope" << "hub"
                                       << QStringList{"\"openai/whisper-nope\"", "not found", "127.0.0.1"};
        QTest::newRow("no network") << kModel << "closed port" << QStringList{"No connection to 127.0.0.1"};
        QTest::newRow("more than the disk holds")
            << kModel << "huge"
            << QStringList{"Not enough disk space for openai/whisper-test", "needed", "free"};
        QTest::newRow("not a hub name") << "../../etc" << "hub" << QStringList{"not a model name"};
    }
    void errorsInPlainWords()
    {
        QFETCH(QString, model);
        QFETCH(QString, situation);
        FakeHub hub;
        if (situation == "huge") {
            hub.file("model.safetensors").listedSize = qint64(1) << 50; // 1 PiB
        }
        HubModelStore::Location where = location(hub);
        if (situation == "closed port")
            where.endpoint = QUrl("http://127.0.0.1:1"); // nothing listens on port 1
        HubModelStore store(where);
        const Run run = downloadModel(store, model);
        QFETCH(QStringList, words);
        for (const QString& word : words)
            QVERIFY2(run.error.contains(word), qPrintable(run.error));
        QVERIFY(hub.contentRequests().isEmpty());
        QCOMPARE(store.modelFolder(model), std::nullopt);
    }

    // A disk that fills up while the weights arrive (a small tmpfs, filled by someone
    // else once the transfer has begun).
    void reportsADiskThatFillsUp()
    {
        SmallDisk disk(512);
        if (!disk.mounted())
            QSKIP("mounting a tmpfs needs root");
        FakeHub hub;
        const QString filler = disk.path() + "/filler";
        hub.beforeContent = [filler] {
            QFile f(filler);
            if (f.open(QIODevice::WriteOnly))
                f.write(QByteArray(400 * 1024, 'x'));
        };
        HubModelStore store(location(hub, disk.path() + "/hub"));
        const Run run = downloadModel(store);
        QVERIFY2(run.error.startsWith("Not enough disk space to download openai/whisper-test"),
                 qPrintable(run.error));
        QCOMPARE(store.modelFolder(QString::fromLatin1(kModel)), std::nullopt);
    }

    void damagedSnapshotIsFoundByVerify()
    {
        FakeHub hub;
        HubModelStore store(location(hub));
        QCOMPARE(downloadModel(store).error, QString());
        const QString blob = QFileInfo(m_snapshot + "/vocab.json").canonicalFilePath();
        QFile f(blob);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"b": 1})");
        f.close();
        const auto problem = HubModelStore::verifySnapshot(m_snapshot);
        QVERIFY(problem && problem->contains("vocab.json"));
    }

    // A folder the user chose is read where it is: what it must hold, and nothing written.
    void chosenFolderIsUsedAsItIs_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("problem");
        QTest::newRow("vocab and merges")
            << QStringList{"config.json", "model.safetensors", "vocab.json", "merges.txt"} << QString();
        QTest::newRow("tokenizer.json")
            << QStringList{"config.json", "model.safetensors", "tokenizer.json"} << QString();
        QTest::newRow("no config") << QStringList{"model.safetensors", "tokenizer.json"}
                                   << "has no config.json";
        QTest::newRow("no weights") << QStringList{"config.json", "pytorch_model.bin", "tokenizer.json"}
                                    << "has no model.safetensors";
        QTest::newRow("vocab alone") << QStringList{"config.json", "model.safetensors", "vocab.json"}
                                     << QString();
        QTest::newRow("no tokenizer")
            << QStringList{"config.json", "model.safetensors", "merges.txt"} << "has no tokenizer";
    }
    void chosenFolderIsUsedAsItIs()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, problem);
        QTemporaryDir folder;
        for (const QString& name : files) {
            QFile f(folder.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{}");
        }
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::ExeOwner);
        const auto found = speechModelFolderProblem(folder.path());
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (problem.isEmpty())
            QCOMPARE(found, std::nullopt);
        else
            QVERIFY2(found && found->contains(problem) && found->contains(folder.path()),
                     qPrintable(found.value_or("")));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), files.size());
    }
};

QTEST_GUILESS_MAIN(TestModelStore)
#include "test_model_store.moc"
