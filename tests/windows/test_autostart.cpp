// SPDX-License-Identifier: MIT
// The autostart entry: written where the desktop session looks, removed again, and a
// user's own disabled entry read as off.
#include "windows/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

class TestAutostart : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
    }

    void writesAndRemovesTheEntry()
    {
        QCOMPARE(Autostart::entryPath(), m_dir.filePath("autostart/org.tolvane.Tolvane.desktop"));
        QVERIFY(!Autostart::isEnabled());
        QCOMPARE(Autostart::setEnabled(true), std::nullopt);
        QVERIFY(Autostart::isEnabled());
        QSettings entry(Autostart::entryPath(), QSettings::IniFormat);
        entry.beginGroup("Desktop Entry");
        // The test binary is on no PATH: the entry runs it by its absolute path.
        QCOMPARE(entry.value("Exec").toString(), QCoreApplication::applicationFilePath());
        QCOMPARE(entry.value("Type").toString(), QStringLiteral("Application"));
        QCOMPARE(Autostart::setEnabled(false), std::nullopt);
        QVERIFY(!QFile::exists(Autostart::entryPath()));
        QVERIFY(!Autostart::isEnabled());
        // Turning off what is already off is no error.
        QCOMPARE(Autostart::setEnabled(false), std::nullopt);
    }

    // What the entry runs: the program on PATH by its name, anything else (a build in its
    // source tree) by its absolute path, quoted as desktop entries quote.
    void commandOfTheEntry_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("onPath");
        QTest::addColumn<QString>("expected");
        QTest::newRow("installed on PATH") << "bin/tolvane" << true << "tolvane";
        QTest::newRow("a build tree") << "build/app/tolvane" << false << "@/build/app/tolvane";
        QTest::newRow("a folder with a space")
            << "my builds/app/tolvane" << false << "\"@/my builds/app/tolvane\"";
        QTest::newRow("quote, dollar and percent")
            << "a\"b$c%d/tolvane" << false << "\"@/a\\\\\"b\\\\$c%%d/tolvane\"";
    }
    void commandOfTheEntry()
    {
        QFETCH(QString, program);
        QFETCH(bool, onPath);
        QFETCH(QString, expected);
        QTemporaryDir root;
        const QString path = root.filePath(program);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Some other `tolvane` on PATH does not make this one "tolvane".
        QFile other(root.filePath("elsewhere"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        const QString found = onPath ? path : other.fileName();
        expected.replace(QLatin1Char('@'), QFileInfo(root.path()).canonicalFilePath());
        QCOMPARE(Autostart::command(QFileInfo(path).canonicalFilePath(), found), expected);
    }

    // An entry written by an older version (tolvane.desktop) is ours: it shows as on, and
    // either switch position leaves one entry at most.
    void olderEntryIsOurs()
    {
        QVERIFY(QDir().mkpath(m_dir.filePath("autostart")));
        const auto writeOld = [this] {
            QFile old(Autostart::legacyEntryPath());
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("[Desktop Entry]\nType=Application\nName=Tolvane\nExec=tolvane\n");
        };
        QCOMPARE(Autostart::legacyEntryPath(), m_dir.filePath("autostart/tolvane.desktop"));
        writeOld();
        QVERIFY(Autostart::isEnabled());
        QCOMPARE(Autostart::setEnabled(true), std::nullopt);
        QVERIFY(QFile::exists(Autostart::entryPath()));
        QVERIFY(!QFile::exists(Autostart::legacyEntryPath()));
        writeOld();
        QCOMPARE(Autostart::setEnabled(false), std::nullopt);
        QVERIFY(!QFile::exists(Autostart::entryPath()));
        QVERIFY(!QFile::exists(Autostart::legacyEntryPath()));
        QVERIFY(!Autostart::isEnabled());
    }

    void hiddenEntryCountsAsOff()
    {
        QVERIFY(!Autostart::setEnabled(true));
        QFile file(Autostart::entryPath());
        QVERIFY(file.open(QIODevice::Append));
        file.write("Hidden=true\n");
        file.close();
        QVERIFY(!Autostart::isEnabled());
        QVERIFY(!Autostart::setEnabled(false));
    }

    void unwritableFolderIsReported()
    {
        QFile blocker(m_dir.filePath("autostart"));
        QVERIFY(!Autostart::setEnabled(false));
        QDir(m_dir.path()).rmdir("autostart");
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        const auto error = Autostart::setEnabled(true);
        QVERIFY(error.has_value());
        QVERIFY(error->contains(QStringLiteral("autostart")));
        QVERIFY(!Autostart::isEnabled());
        QFile::remove(m_dir.filePath("autostart"));
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "test_autostart.moc"
