// SPDX-License-Identifier: MIT
// The autostart entry: written where the desktop session looks, removed again, and a
// user's own disabled entry read as off.
#include "windows/autostart.h"

#include <QCoreApplication>
#include <QFile>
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
        QCOMPARE(Autostart::entryPath(), m_dir.filePath("autostart/tolvane.desktop"));
        QVERIFY(!Autostart::isEnabled());
        QCOMPARE(Autostart::setEnabled(true), std::nullopt);
        QVERIFY(Autostart::isEnabled());
        QSettings entry(Autostart::entryPath(), QSettings::IniFormat);
        entry.beginGroup("Desktop Entry");
        QCOMPARE(entry.value("Exec").toString(), QStringLiteral("tolvane"));
        QCOMPARE(entry.value("Type").toString(), QStringLiteral("Application"));
        QCOMPARE(Autostart::setEnabled(false), std::nullopt);
        QVERIFY(!QFile::exists(Autostart::entryPath()));
        QVERIFY(!Autostart::isEnabled());
        // Turning off what is already off is no error.
        QCOMPARE(Autostart::setEnabled(false), std::nullopt);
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
