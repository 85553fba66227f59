// SPDX-License-Identifier: MIT
// The user's files as they are on disk: the quick actions and capture rules in the
// settings file (also as written by hand), and the request history's own file: what a
// broken entry does, its mode, and that a failed write (a full disk) leaves the old file.
#include "session/preferences.h"
#include "session/quick_actions.h"
#include "session/request_history.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes past `bytes` fail from here on, as on a full disk; the original limit comes back
// at the end of the scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, SIG_IGN); // a failed write, not a killed process
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_old); }

private:
    rlimit m_old{};
};

} // namespace

class TestSettingsFiles : public QObject {
    Q_OBJECT

    QTemporaryDir m_configHome;

    QString settingsPath() const { return Preferences::settings()->fileName(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_configHome.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_configHome.path()));
    }

    void init()
    {
        QFile::remove(settingsPath());
        QFile::remove(Preferences::historyPath());
    }

    void quickActionsAsWrittenByHand_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("names"); // "defaults": the defaults

        QTest::newRow("never stored: the defaults")
            << QByteArray("autoInsert=false\n") << QStringList{"defaults"};
        QTest::newRow("all deleted: none") << QByteArray("[QuickActions]\nsize=0\n") << QStringList{};
        QTest::newRow("in the order of their numbers, whatever size says")
            << QByteArray(
                   "[QuickActions]\n10\\name=Ten\n10\\request=r10\n2\\name=Two\n2\\request=r2\nsize=1\n")
            << QStringList{"Two", "Ten"};
        QTest::newRow("broken entries skipped")
            << QByteArray(
                   "[QuickActions]\n1\\name=No request\n2\\request=no name\nx\\name=Bad key\nx\\request=r\n"
                   "0\\name=Zero\n0\\request=r\n3\\name=  Good  \n3\\request=  fine \n")
            << QStringList{"Good"};
        QTest::newRow("no more than nine") << [] {
            QByteArray file = "[QuickActions]\n";
            for (int i = 1; i <= 11; ++i)
                file += QByteArray::number(i) + "\\name=A" + QByteArray::number(i) + "\n" +
                    QByteArray::number(i) + "\\request=r\n";
            return file;
        }() << QStringList{"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9"};
        QTest::newRow("a group that is no array") << QByteArray("[QuickActions]\nname=x\n") << QStringList{};
    }

    void quickActionsAsWrittenByHand()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, names);

        writeFile(settingsPath(), file);
        const QList<QuickAction> actions = QuickActions::load(*Preferences::settings());
        if (names == QStringList{"defaults"}) {
            QCOMPARE(actions, QuickActions::defaults());
            return;
        }
        QStringList loaded;
        for (const QuickAction& action : actions)
            loaded.append(action.name);
        QCOMPARE(loaded, names);
        if (names == QStringList{"Good"})
            QCOMPARE(actions.first().request, QStringLiteral("fine"));
    }

    void quickActionsRoundTrip()
    {
        const QList<QuickAction> own{{"Polite, please", "Make this polite; keep it short."},
                                     {"Deutsch", "Übersetze das ins Deutsche."}};
        QVERIFY(QuickActions::save(*Preferences::settings(), own));
        QCOMPARE(QuickActions::load(*Preferences::settings()), own);
        // Readable by hand: one name and one request per numbered entry.
        const QByteArray file = readFile(settingsPath());
        QVERIFY2(file.contains("1\\name="), file.constData());
        QVERIFY2(file.contains("2\\request="), file.constData());

        QVERIFY(QuickActions::restoreDefaults(*Preferences::settings()));
        QCOMPARE(QuickActions::load(*Preferences::settings()), QuickActions::defaults());
    }

    void quickActionEditing()
    {
        const QList<QuickAction> three{{"a", "ra"}, {"b", "rb"}, {"c", "rc"}};
        QCOMPARE(QuickActions::moved(three, 2, 0),
                 (QList<QuickAction>{{"c", "rc"}, {"a", "ra"}, {"b", "rb"}}));
        QCOMPARE(QuickActions::moved(three, 0, 3), three);
        QCOMPARE(QuickActions::removed(three, 1), (QList<QuickAction>{{"a", "ra"}, {"c", "rc"}}));
        QCOMPARE(QuickActions::removed(three, -1), three);
        QList<QuickAction> nine;
        for (int i = 0; i < QuickActions::kMax; ++i)
            nine = QuickActions::added(nine, {QString::number(i), "r"});
        QCOMPARE(QuickActions::added(nine, {"ten", "r"}).size(), QuickActions::kMax);
    }

    void captureRulesAsWrittenByHand_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("noContext");
        QTest::addColumn<QStringList>("noCapture");

        QTest::newRow("absent") << QByteArray() << QStringList{} << QStringList{};
        QTest::newRow("one name each")
            << QByteArray("[Privacy]\nnoContextApps=Mousepad\nnoCaptureApps=KeePassXC\n")
            << QStringList{"Mousepad"} << QStringList{"KeePassXC"};
        QTest::newRow("comma-separated, blanks and repeats dropped")
            << QByteArray("[Privacy]\nnoContextApps=Mousepad, , Thunderbird,mousepad\n")
            << QStringList{"Mousepad", "Thunderbird"} << QStringList{};
        QTest::newRow("quoted name with a comma")
            << QByteArray("[Privacy]\nnoCaptureApps=\"Notes, Private\"\n") << QStringList{}
            << QStringList{"Notes, Private"};
    }

    void captureRulesAsWrittenByHand()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, noContext);
        QFETCH(QStringList, noCapture);

        writeFile(settingsPath(), file);
        const CaptureRules rules = Preferences::captureRules();
        QCOMPARE(rules.noContextApps, noContext);
        QCOMPARE(rules.noCaptureApps, noCapture);
        // What the home window writes reads back the same.
        Preferences::setCaptureRules(rules);
        QCOMPARE(Preferences::captureRules(), rules);
    }

    void historyFile()
    {
        RequestHistory history(Preferences::historyPath());
        const mode_t oldMask = ::umask(0); // the file is owner-only whatever the umask
        for (int i = 0; i < RequestHistory::kMax + 20; ++i)
            QCOMPARE(history.add(QStringLiteral("request %1").arg(i)), std::nullopt);
        ::umask(oldMask);
        QCOMPARE(history.add(QStringLiteral("request 130")), std::nullopt);

        QCOMPARE(QFileInfo(Preferences::historyPath()).absolutePath(),
                 QFileInfo(settingsPath()).absolutePath());
        struct stat st{};
        QCOMPARE(::stat(QFile::encodeName(Preferences::historyPath()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));

        RequestHistory again(Preferences::historyPath());
        again.load();
        QCOMPARE(again.requests().size(), RequestHistory::kMax);
        // Newest first, the repeat folded into its newest place, the oldest gone.
        QCOMPARE(again.requests().first(), QStringLiteral("request 130"));
        QCOMPARE(again.requests().count(QStringLiteral("request 130")), 1);
        QCOMPARE(again.requests().at(1), QStringLiteral("request 119"));
        QCOMPARE(again.requests().last(), QStringLiteral("request 21"));

        QCOMPARE(again.clear(), std::nullopt);
        QVERIFY(!QFile::exists(Preferences::historyPath()));
    }

    void brokenHistoryFiles_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("requests");

        QTest::newRow("not JSON") << QByteArray("{\"requests\": [\"a\"") << QStringList{};
        QTest::newRow("not an object") << QByteArray("[\"a\"]") << QStringList{};
        QTest::newRow("no list") << QByteArray("{\"requests\": 3}") << QStringList{};
        QTest::newRow("entries that are no requests skipped")
            << QByteArray("{\"requests\": [\"a\", 1, null, \"  \", {\"x\":1}, \"b\", \"a\"]}")
            << QStringList{"a", "b"};
        QTest::newRow("other keys ignored")
            << QByteArray("{\"v\": 2, \"requests\": [\"a\"]}") << QStringList{"a"};
    }

    void brokenHistoryFiles()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, requests);

        writeFile(Preferences::historyPath(), file);
        RequestHistory history(Preferences::historyPath());
        history.load();
        QCOMPARE(history.requests(), requests);
        // A new request replaces the broken file with a sound one.
        QCOMPARE(history.add(QStringLiteral("new")), std::nullopt);
        QCOMPARE(RequestHistory::decode(readFile(Preferences::historyPath())).first(), QStringLiteral("new"));
    }

    void fullDiskKeepsTheOldHistory()
    {
        RequestHistory history(Preferences::historyPath());
        QCOMPARE(history.add(QStringLiteral("kept")), std::nullopt);
        const QByteArray before = readFile(Preferences::historyPath());
        std::optional<QString> failure;
        {
            const FileSizeLimit full(before.size() + 8);
            failure = history.add(QString(4000, u'x'));
        }
        QVERIFY(failure);
        QVERIFY2(failure->contains(Preferences::historyPath()), qPrintable(*failure));
        // Written aside and renamed: the file holds what it held, and nothing is left over.
        QCOMPARE(readFile(Preferences::historyPath()), before);
        QCOMPARE(QDir(QFileInfo(Preferences::historyPath()).absolutePath())
                     .entryList({QStringLiteral("history.json*")}, QDir::Files | QDir::Hidden),
                 QStringList{"history.json"});
    }

    void turningTheHistoryOffForgetsIt()
    {
        QCOMPARE(RequestHistory(Preferences::historyPath()).add(QStringLiteral("secret plan")), std::nullopt);
        Preferences::setHistoryEnabled(false);
        QVERIFY(!Preferences::historyEnabled());
        QVERIFY(!QFile::exists(Preferences::historyPath()));
        QVERIFY(readFile(settingsPath()).contains("[History]\nenabled=false"));
        Preferences::setHistoryEnabled(true);
    }
};

QTEST_GUILESS_MAIN(TestSettingsFiles)
#include "test_settings_files.moc"
