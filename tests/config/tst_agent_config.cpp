// SPDX-License-Identifier: MIT
// The configuration file: location, decoding, atomic owner-only saving, removal,
// equality and the legacy pairing URL.
#include "config/agent_config.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

Q_DECLARE_METATYPE(std::optional<AgentConfig>)

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

AgentConfig cfg(const QString& serverURL, const QString& token, std::optional<QString> email = std::nullopt)
{
    return AgentConfig{serverURL, token, std::move(email)};
}

struct ProbeResult {
    QByteArray out;
    int status = -1;
};

ProbeResult probe(const QStringList& args, const QProcessEnvironment& env, const QString& cwd = QString())
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!cwd.isEmpty()) {
        p.setWorkingDirectory(cwd);
    }
    p.start(QStringLiteral(TOLVANE_BINARY_DIR "/tests/config/config_probe"), args);
    p.waitForFinished(20000);
    return ProbeResult{p.readAllStandardOutput(), p.exitCode()};
}

} // namespace

class TestAgentConfig : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void location_data();
    void location();
    void locationWithoutHomeIsTheAccountsHome();
    void locationIsFixedOnFirstUse();
    void loadReadsOnlySmallRegularFiles_data();
    void loadReadsOnlySmallRegularFiles();

    void decode_data();
    void decode();
    void encodingIsPrettyWithSortedKeys();
    void saveCreatesOwnerOnlyDirectoriesAndFile();
    void saveLeavesExistingDirectoryAlone();
    void saveOverExistingFileKeepsOwnerOnly();
    void saveDropsUnknownKeysAndRoundTrips();
    void saveReportsFailure();
    void readerNeverSeesPartialFile();
    void tokenIsNeverVisibleToOthers();
    void removeDeletesOnlyTheFile();

    void equality_data();
    void equality();
    void legacyPairingURL_data();
    void legacyPairingURL();
    void savedServerURL_data();
    void savedServerURL();

private:
    QTemporaryDir m_dir;
    QString m_path; // this process's configuration file, below directories that do not exist yet
};

void TestAgentConfig::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_path = m_dir.filePath(QStringLiteral("a/b/c/config.json"));
    qputenv("VORNIK_CONFIG_PATH", QFile::encodeName(m_path));
    QCOMPARE(AgentConfig::filePath(), m_path);
    QCOMPARE(AgentConfig::fileURL(), QUrl::fromLocalFile(m_path));
}

void TestAgentConfig::cleanup()
{
    QDir(m_dir.filePath(QStringLiteral("a"))).removeRecursively();
    QFile::remove(m_dir.filePath(QStringLiteral("a")));
}

void TestAgentConfig::location_data()
{
    QTest::addColumn<QString>("variable"); // "<unset>" for no variable
    QTest::addColumn<QString>("expectedRelativeToHomeOrCwd");
    QTest::addColumn<bool>("inHome");
    QTest::newRow("unset") << QStringLiteral("<unset>") << QStringLiteral(".fennick/config.json") << true;
    QTest::newRow("empty") << QString() << QStringLiteral(".fennick/config.json") << true;
    QTest::newRow("relative") << QStringLiteral("sub/my.json") << QStringLiteral("sub/my.json") << false;
}

void TestAgentConfig::location()
{
    QFETCH(QString, variable);
    QFETCH(QString, expectedRelativeToHomeOrCwd);
    QFETCH(bool, inHome);
    QTemporaryDir home;
    QTemporaryDir cwd;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    if (variable == QLatin1String("<unset>")) {
        env.remove(QStringLiteral("VORNIK_CONFIG_PATH"));
    } else {
        env.insert(QStringLiteral("VORNIK_CONFIG_PATH"), variable);
    }
    const ProbeResult r = probe({QStringLiteral("path")}, env, cwd.path());
    QCOMPARE(r.status, 0);
    const QString base = inHome ? home.path() : cwd.path();
    QCOMPARE(QString::fromLocal8Bit(r.out.trimmed()), QDir(base).filePath(expectedRelativeToHomeOrCwd));

    // And the file really goes there.
    const ProbeResult saved =
        probe({QStringLiteral("save"), QStringLiteral("https://x"), QStringLiteral("t")}, env, cwd.path());
    QCOMPARE(saved.status, 0);
    QVERIFY(QFileInfo::exists(QDir(base).filePath(expectedRelativeToHomeOrCwd)));
}

void TestAgentConfig::locationWithoutHomeIsTheAccountsHome()
{
    // Without HOME the file still lies in the account's home directory, not in "/".
    const struct passwd* account = ::getpwuid(::getuid());
    QVERIFY(account && account->pw_dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("HOME"));
    env.remove(QStringLiteral("VORNIK_CONFIG_PATH"));
    const ProbeResult r = probe({QStringLiteral("path")}, env);
    QCOMPARE(r.status, 0);
    QCOMPARE(QString::fromLocal8Bit(r.out.trimmed()),
             QDir(QFile::decodeName(account->pw_dir)).filePath(QStringLiteral(".fennick/config.json")));
}

void TestAgentConfig::locationIsFixedOnFirstUse()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VORNIK_CONFIG_PATH"), m_dir.filePath(QStringLiteral("first.json")));
    const ProbeResult r =
        probe({QStringLiteral("path-twice"), m_dir.filePath(QStringLiteral("second.json"))}, env);
    const QByteArray first = QFile::encodeName(m_dir.filePath(QStringLiteral("first.json")));
    QCOMPARE(r.out, first + '\n' + first + '\n');
}

void TestAgentConfig::loadReadsOnlySmallRegularFiles_data()
{
    // kind: "file" (the JSON padded with spaces to `size` bytes), "symlink" (to such a
    // file), "fifo", "directory", or an existing path such as /dev/zero.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("loads");
    const qint64 limit = AgentConfig::kMaxFileBytes;
    QTest::newRow("small file") << "file" << qint64(0) << true;
    QTest::newRow("exactly 1 MB") << "file" << limit << true;
    QTest::newRow("one byte over 1 MB") << "file" << limit + 1 << false;
    QTest::newRow("8 MB") << "file" << 8 * limit << false;
    QTest::newRow("link to a small file") << "symlink" << qint64(0) << true;
    QTest::newRow("FIFO without a writer") << "fifo" << qint64(0) << false;
    QTest::newRow("directory") << "directory" << qint64(0) << false;
    QTest::newRow("/dev/zero") << "/dev/zero" << qint64(0) << false;
    QTest::newRow("/dev/null") << "/dev/null" << qint64(0) << false;
}

void TestAgentConfig::loadReadsOnlySmallRegularFiles()
{
    QFETCH(QString, kind);
    QFETCH(qint64, size);
    QFETCH(bool, loads);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("config.json"));
    const QByteArray json = R"({"serverURL": "https://loaded", "token": "t"})";
    if (kind == QLatin1String("file") || kind == QLatin1String("symlink")) {
        QFile f(dir.filePath(QStringLiteral("real.json")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(json + QByteArray(std::max<qint64>(size - json.size(), 0), ' '));
        f.close();
        if (kind == QLatin1String("file")) {
            QVERIFY(QFile::rename(f.fileName(), path));
        } else {
            QVERIFY(QFile::link(f.fileName(), path));
        }
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(path));
    } else {
        path = kind;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VORNIK_CONFIG_PATH"), path);
    QElapsedTimer clock;
    clock.start();
    const ProbeResult r = probe({QStringLiteral("load")}, env);
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, loads ? QByteArray("https://loaded\n") : QByteArray("absent\n"));
    QVERIFY2(clock.elapsed() < 10000, "load() must not wait for a FIFO or read a device to its end");
}

void TestAgentConfig::decode_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<std::optional<AgentConfig>>("expected");
    const AgentConfig plain{QStringLiteral("https://x.example"), QStringLiteral("tok"), std::nullopt};
    AgentConfig withEmail = plain;
    withEmail.email = QStringLiteral("me@x.example");
    AgentConfig emptyEmail = plain;
    emptyEmail.email = QString();
    const std::optional<AgentConfig> none;

    QTest::newRow("minimal") << QByteArray(R"({"serverURL":"https://x.example","token":"tok"})")
                             << std::optional(plain);
    QTest::newRow("with email")
        << QByteArray(R"({"email":"me@x.example","serverURL":"https://x.example","token":"tok"})")
        << std::optional(withEmail);
    QTest::newRow("empty email is present")
        << QByteArray(R"({"email":"","serverURL":"https://x.example","token":"tok"})")
        << std::optional(emptyEmail);
    QTest::newRow("email null is absent")
        << QByteArray(R"({"email":null,"serverURL":"https://x.example","token":"tok"})")
        << std::optional(plain);
    QTest::newRow("escaped slashes and other layout")
        << QByteArray("\n  {  \"token\" : \"tok\",\n\t\"serverURL\" : \"https:\\/\\/x.example\" }\n")
        << std::optional(plain);
    QTest::newRow("extra keys are ignored")
        << QByteArray(R"({"serverURL":"https://x.example","token":"tok","theme":"dark","n":[1]})")
        << std::optional(plain);
    QTest::newRow("missing token") << QByteArray(R"({"serverURL":"https://x.example"})") << none;
    QTest::newRow("missing serverURL") << QByteArray(R"({"token":"tok"})") << none;
    QTest::newRow("token is a number")
        << QByteArray(R"({"serverURL":"https://x.example","token":5})") << none;
    QTest::newRow("token is null") << QByteArray(R"({"serverURL":"https://x.example","token":null})") << none;
    QTest::newRow("email is a number")
        << QByteArray(R"({"email":1,"serverURL":"https://x.example","token":"tok"})") << none;
    QTest::newRow("email is an object")
        << QByteArray(R"({"email":{},"serverURL":"https://x.example","token":"tok"})") << none;
    QTest::newRow("keys are case-sensitive")
        << QByteArray(R"({"ServerURL":"https://x.example","token":"tok"})") << none;
    QTest::newRow("empty file") << QByteArray() << none;
    QTest::newRow("array") << QByteArray(R"([{"serverURL":"https://x.example","token":"tok"}])") << none;
    QTest::newRow("truncated") << QByteArray(R"({"serverURL":"https://x.example","token":"to)") << none;
    QTest::newRow("trailing garbage") << QByteArray(R"({"serverURL":"a","token":"b"} x)") << none;
}

void TestAgentConfig::decode()
{
    QFETCH(QByteArray, json);
    QFETCH(std::optional<AgentConfig>, expected);
    QCOMPARE(AgentConfig::decode(json), expected);
    // load() reads the same from the file.
    writeFile(m_path, json);
    QCOMPARE(AgentConfig::load(), expected);
}

void TestAgentConfig::encodingIsPrettyWithSortedKeys()
{
    const AgentConfig with{QStringLiteral("https://x.example/"), QStringLiteral("t"), QStringLiteral("e@x")};
    const QByteArray text = with.encode();
    const qsizetype e = text.indexOf("\"email\""), s = text.indexOf("\"serverURL\""),
                    t = text.indexOf("\"token\"");
    QVERIFY(e >= 0 && e < s && s < t);
    QCOMPARE(text.count('\n') >= 4, true); // one key per line
    QCOMPARE(AgentConfig::decode(text), std::optional(with));

    const AgentConfig without{QStringLiteral("https://x.example"), QStringLiteral("t"), std::nullopt};
    QVERIFY(!without.encode().contains("email"));
    QVERIFY(!without.encode().contains("null"));
}

void TestAgentConfig::saveCreatesOwnerOnlyDirectoriesAndFile()
{
    const mode_t old = ::umask(022);
    const AgentConfig config{QStringLiteral("https://x.example"), QStringLiteral("secret"), std::nullopt};
    const std::optional<QString> error = config.save();
    ::umask(old);
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
    for (const char* dir : {"a", "a/b", "a/b/c"}) {
        QCOMPARE(modeOf(m_dir.filePath(QLatin1String(dir))), mode_t(0700));
    }
    QCOMPARE(modeOf(m_path), mode_t(0600));
    QCOMPARE(AgentConfig::load(), std::optional(config));
    // Nothing but the file is left in its directory.
    QCOMPARE(QDir(m_dir.filePath("a/b/c")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"config.json"});
}

void TestAgentConfig::saveLeavesExistingDirectoryAlone()
{
    QVERIFY(QDir().mkpath(m_dir.filePath("a/b/c")));
    QVERIFY(::chmod(QFile::encodeName(m_dir.filePath("a/b/c")).constData(), 0755) == 0);
    QVERIFY(!cfg(QStringLiteral("https://x"), QStringLiteral("t")).save());
    QCOMPARE(modeOf(m_dir.filePath("a/b/c")), mode_t(0755));
    QCOMPARE(modeOf(m_path), mode_t(0600));
}

void TestAgentConfig::saveOverExistingFileKeepsOwnerOnly()
{
    writeFile(m_path, "{\"serverURL\":\"old\",\"token\":\"old\"}");
    QVERIFY(::chmod(QFile::encodeName(m_path).constData(), 0644) == 0);
    const AgentConfig config{QStringLiteral("https://new"), QStringLiteral("new"), QStringLiteral("n@x")};
    QVERIFY(!config.save());
    QCOMPARE(modeOf(m_path), mode_t(0600));
    QCOMPARE(AgentConfig::load(), std::optional(config));
}

void TestAgentConfig::saveDropsUnknownKeysAndRoundTrips()
{
    writeFile(m_path, R"({"serverURL":"https://x","token":"t","extra":true,"email":null})");
    const std::optional<AgentConfig> loaded = AgentConfig::load();
    QVERIFY(loaded);
    QVERIFY(!loaded->save());
    const QByteArray text = readFile(m_path);
    QVERIFY(!text.contains("extra"));
    QVERIFY(!text.contains("email"));
    QCOMPARE(AgentConfig::load(), loaded);
}

void TestAgentConfig::saveReportsFailure()
{
    // A plain file where a directory must be.
    writeFile(m_dir.filePath("a"), "not a directory");
    const std::optional<QString> error = cfg(QStringLiteral("https://x"), QStringLiteral("t")).save();
    QVERIFY(error);
    QVERIFY2(error->contains(m_dir.filePath("a")), qPrintable(*error));
    QVERIFY(!AgentConfig::load());

    // An unwritable directory: no temporary file is left behind either.
    cleanup();
    QVERIFY(QDir().mkpath(m_dir.filePath("a/b/c")));
    QVERIFY(::chmod(QFile::encodeName(m_dir.filePath("a/b/c")).constData(), 0500) == 0);
    if (::geteuid() != 0) { // root writes anyway
        QVERIFY(cfg(QStringLiteral("https://x"), QStringLiteral("t")).save());
        QVERIFY(
            QDir(m_dir.filePath("a/b/c")).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }
    ::chmod(QFile::encodeName(m_dir.filePath("a/b/c")).constData(), 0700);
}

void TestAgentConfig::readerNeverSeesPartialFile()
{
    const AgentConfig one{QStringLiteral("https://one.example"), QString(3000, QLatin1Char('1')),
                          std::nullopt};
    const AgentConfig two{QStringLiteral("https://two.example"), QString(5000, QLatin1Char('2')),
                          QStringLiteral("2@x")};
    QVERIFY(!one.save());
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!stop) {
            const std::optional<AgentConfig> c = AgentConfig::load();
            if (!c || (*c != one && *c != two)) {
                ++bad;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 300; ++i) {
        QVERIFY(!(i % 2 ? one : two).save());
    }
    stop = true;
    reader.join();
    QVERIFY(reads > 0);
    QCOMPARE(bad.load(), 0);
}

void TestAgentConfig::tokenIsNeverVisibleToOthers()
{
    // Watches the directory while saving repeatedly: every file that ever appears in it
    // (the temporary one included) must be owner-only from the moment it exists.
    const mode_t old = ::umask(0);
    QVERIFY(!cfg(QStringLiteral("https://x"), QStringLiteral("t0")).save());
    const QByteArray dir = QFile::encodeName(m_dir.filePath("a/b/c"));
    std::atomic<bool> stop{false};
    std::atomic<int> exposed{0}, seen{0};
    std::thread watcher([&] {
        while (!stop) {
            QDir d(QString::fromLocal8Bit(dir));
            for (const QString& name : d.entryList(QDir::Files | QDir::Hidden)) {
                const mode_t mode = modeOf(d.filePath(name));
                if (mode != 0) {
                    ++seen;
                    if (mode & 077) {
                        ++exposed;
                    }
                }
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        QVERIFY(!cfg(QStringLiteral("https://x"), QStringLiteral("t%1").arg(i)).save());
    }
    stop = true;
    watcher.join();
    ::umask(old);
    QVERIFY(seen > 0);
    QCOMPARE(exposed.load(), 0);
}

void TestAgentConfig::removeDeletesOnlyTheFile()
{
    AgentConfig::remove(); // no directory, no file: nothing happens
    QVERIFY(!cfg(QStringLiteral("https://x"), QStringLiteral("t")).save());
    AgentConfig::remove();
    QVERIFY(!QFileInfo::exists(m_path));
    QVERIFY(QFileInfo(m_dir.filePath("a/b/c")).isDir());
    QVERIFY(!AgentConfig::load());
    AgentConfig::remove(); // again, with the file gone
    QVERIFY(QFileInfo(m_dir.filePath("a/b/c")).isDir());
}

void TestAgentConfig::equality_data()
{
    QTest::addColumn<AgentConfig>("left");
    QTest::addColumn<AgentConfig>("right");
    QTest::addColumn<bool>("equal");
    const AgentConfig base{QStringLiteral("https://x"), QStringLiteral("t"), std::nullopt};
    AgentConfig email = base;
    email.email = QStringLiteral("a@x");
    AgentConfig emptyEmail = base;
    emptyEmail.email = QString();
    AgentConfig otherEmail = base;
    otherEmail.email = QStringLiteral("b@x");
    AgentConfig otherToken = base;
    otherToken.token = QStringLiteral("u");
    AgentConfig otherServer = base;
    otherServer.serverURL = QStringLiteral("https://x/");
    QTest::newRow("same") << base << base << true;
    QTest::newRow("same with email") << email << email << true;
    QTest::newRow("email only on one side") << base << email << false;
    QTest::newRow("absent vs empty email") << base << emptyEmail << false;
    QTest::newRow("different emails") << email << otherEmail << false;
    QTest::newRow("different token") << base << otherToken << false;
    QTest::newRow("server differs by a slash") << base << otherServer << false;
}

void TestAgentConfig::equality()
{
    QFETCH(AgentConfig, left);
    QFETCH(AgentConfig, right);
    QFETCH(bool, equal);
    QCOMPARE(left == right, equal);
    QCOMPARE(right == left, equal);
}

void TestAgentConfig::legacyPairingURL_data()
{
    QTest::addColumn<QString>("serverURL");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("plain origin and token")
        << QStringLiteral("https://tolvane.example") << QStringLiteral("abc123XYZ")
        << QByteArray("vornik://configure?url=https://tolvane.example&token=abc123XYZ");
    QTest::newRow("port and path keep : and /")
        << QStringLiteral("https://h.example:8443/base/") << QStringLiteral("t")
        << QByteArray("vornik://configure?url=https://h.example:8443/base/&token=t");
    QTest::newRow("space") << QStringLiteral("https://a b") << QStringLiteral("t")
                           << QByteArray("vornik://configure?url=https://a%20b&token=t");
    QTest::newRow("query delimiters in values are escaped")
        << QStringLiteral("https://x?a=1&b=2") << QStringLiteral("p+q&r=s#t%")
        << QByteArray("vornik://configure?url=https://x?a%3D1%26b%3D2&token=p%2Bq%26r%3Ds%23t%25");
    QTest::newRow("non-ASCII") << QStringLiteral("https://x") << QStringLiteral("\u00e9")
                               << QByteArray("vornik://configure?url=https://x&token=%C3%A9");
}

void TestAgentConfig::legacyPairingURL()
{
    QFETCH(QString, serverURL);
    QFETCH(QString, token);
    QFETCH(QByteArray, expected);
    const AgentConfig config{serverURL, token, QStringLiteral("not@included")};
    const std::optional<QUrl> url = config.legacyPairingURL();
    QVERIFY(url);
    QCOMPARE(url->toEncoded(), expected);
    QCOMPARE(url->scheme(), QStringLiteral("vornik"));
    QCOMPARE(url->host(), QStringLiteral("configure"));
}

void TestAgentConfig::savedServerURL_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saved");
    QTest::newRow("trailing slash") << "https://a.example/"
                                    << "https://a.example";
    QTest::newRow("spaces and line feeds") << " \nhttps://a.example//\n "
                                           << "https://a.example";
    QTest::newRow("path kept") << "https://a.example/base/"
                               << "https://a.example/base";
    QTest::newRow("a tab stays") << "\thttps://a.example/"
                                 << "\thttps://a.example";
    QTest::newRow("plain") << "http://127.0.0.1:8787"
                           << "http://127.0.0.1:8787";
}

void TestAgentConfig::savedServerURL()
{
    QFETCH(QString, typed);
    QFETCH(QString, saved);
    QCOMPARE(AgentConfig::savedServerURL(typed), saved);
}

QTEST_GUILESS_MAIN(TestAgentConfig)
#include "tst_agent_config.moc"
