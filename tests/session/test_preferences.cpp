// SPDX-License-Identifier: MIT
#include "session/preferences.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// The preference lives in the user's settings file, so every case runs against a
// private configuration directory.
class TestPreferences : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_configHome;

    QString settingsFile() const { return m_configHome.filePath(QStringLiteral("Tolvane/Tolvane.ini")); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_configHome.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_configHome.path()));
    }

    void init() { QFile::remove(settingsFile()); }

    void absentKeyReadsFalse()
    {
        QVERIFY(!QFile::exists(settingsFile()));
        QCOMPARE(Preferences::autoInsert(), false);
    }

    void valueIsStoredInTheSettingsFile()
    {
        Preferences::setAutoInsert(true);
        QCOMPARE(Preferences::autoInsert(), true);

        // What another process would read: the file itself.
        QSettings file(settingsFile(), QSettings::IniFormat);
        QCOMPARE(file.value(QStringLiteral("autoInsert")).toBool(), true);

        Preferences::setAutoInsert(false);
        QCOMPARE(Preferences::autoInsert(), false);
    }

    void didChangeIsPostedOnlyForARealChange_data()
    {
        QTest::addColumn<QList<bool>>("writes");
        QTest::addColumn<int>("notices");

        QTest::newRow("absent to false") << QList<bool>{false} << 0;
        QTest::newRow("absent to true") << QList<bool>{true} << 1;
        QTest::newRow("on, off") << QList<bool>{true, false} << 2;
        QTest::newRow("same value twice") << QList<bool>{true, true} << 1;
    }

    void didChangeIsPostedOnlyForARealChange()
    {
        QFETCH(QList<bool>, writes);
        QFETCH(int, notices);

        QSignalSpy spy(Preferences::instance(), &Preferences::didChange);
        for (bool value : writes)
            Preferences::setAutoInsert(value);
        QCOMPARE(spy.count(), notices);
    }

    void postDidChangeReachesEveryObserver()
    {
        QSignalSpy first(Preferences::instance(), &Preferences::didChange);
        QSignalSpy second(Preferences::instance(), &Preferences::didChange);
        Preferences::postDidChange();
        QCOMPARE(first.count(), 1);
        QCOMPARE(second.count(), 1);
        QCOMPARE(QByteArray(Preferences::kDidChangeName), QByteArray("VornikPreferencesDidChange"));
    }

    void valueSetElsewhereIsReadBack()
    {
        {
            QSettings file(settingsFile(), QSettings::IniFormat);
            file.setValue(QStringLiteral("autoInsert"), true);
        }
        QCOMPARE(Preferences::autoInsert(), true);
    }
};

QTEST_GUILESS_MAIN(TestPreferences)
#include "test_preferences.moc"
