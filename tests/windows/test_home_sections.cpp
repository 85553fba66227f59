// SPDX-License-Identifier: MIT
// The home window's quick-action and privacy sections as a user drives them: every edit
// lands in the settings file (or the history file) at once, and what is there shows.
#include "session/preferences.h"
#include "session/quick_actions.h"
#include "session/request_history.h"
#include "ui/button_styles.h"
#include "windows/home_sections.h"
#include "windows/home_view.h"

#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>
#include <QTest>

namespace {

QStringList storedNames()
{
    QStringList names;
    for (const QuickAction& action : QuickActions::load(*Preferences::settings()))
        names.append(action.name);
    return names;
}

StyledButton* button(QWidget& section, const QString& text)
{
    for (StyledButton* b : section.findChildren<StyledButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Types `text` over what the field holds and leaves it, as the user does.
void retype(QLineEdit* field, const QString& text)
{
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
    emit field->editingFinished();
}

} // namespace

class TestHomeSections : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QFile::remove(Preferences::settings()->fileName());
        QFile::remove(Preferences::historyPath());
    }

    void quickActionsAreEditedInPlace()
    {
        QuickActionsSection section;
        const QStringList defaults = storedNames();
        QCOMPARE(section.list()->count(), defaults.size());

        // Reorder: the third one up.
        section.list()->setCurrentRow(2);
        QTest::mouseClick(button(section, "Move up"), Qt::LeftButton);
        QCOMPARE(storedNames().at(1), defaults.at(2));
        QCOMPARE(section.list()->currentRow(), 1);

        // Rename it and change what it sends.
        retype(section.nameField(), QStringLiteral("Warmer"));
        retype(section.requestField(), QStringLiteral("Make this warmer."));
        const QList<QuickAction> stored = QuickActions::load(*Preferences::settings());
        QCOMPARE(stored.at(1), (QuickAction{"Warmer", "Make this warmer."}));
        QCOMPARE(section.list()->item(1)->text(), QStringLiteral("2  Warmer"));

        // Delete it, then add until nine: Add stops there.
        QTest::mouseClick(button(section, "Delete"), Qt::LeftButton);
        QVERIFY(!storedNames().contains(QStringLiteral("Warmer")));
        StyledButton* add = button(section, "Add");
        while (add->isEnabled())
            QTest::mouseClick(add, Qt::LeftButton);
        QCOMPARE(storedNames().size(), QuickActions::kMax);

        // Back to the five.
        QTest::mouseClick(button(section, "Restore defaults"), Qt::LeftButton);
        QCOMPARE(storedNames(), defaults);
        QCOMPARE(section.list()->count(), defaults.size());
    }

    void aHandEditShowsWhenReloaded()
    {
        QuickActionsSection section;
        QVERIFY(QuickActions::save(*Preferences::settings(), {{"Only", "Just this."}}));
        section.reload();
        QCOMPARE(section.list()->count(), 1);
        QCOMPARE(section.nameField()->text(), QStringLiteral("Only"));
    }

    void privacyRulesAndHistory()
    {
        QCOMPARE(RequestHistory(Preferences::historyPath()).add(QStringLiteral("earlier")), std::nullopt);
        PrivacySection section;
        QVERIFY(section.historySwitch()->isChecked());
        QVERIFY(section.clearButton()->isEnabled());

        retype(section.noContextField(), QStringLiteral(" Thunderbird ,Signal, thunderbird"));
        retype(section.noCaptureField(), QStringLiteral("KeePassXC"));
        const CaptureRules rules = Preferences::captureRules();
        QCOMPARE(rules.noContextApps, (QStringList{"Thunderbird", "Signal"}));
        QCOMPARE(rules.noCaptureApps, QStringList{"KeePassXC"});
        QCOMPARE(section.noContextField()->text(), QStringLiteral("Thunderbird, Signal"));

        QTest::mouseClick(section.clearButton(), Qt::LeftButton);
        QVERIFY(!QFile::exists(Preferences::historyPath()));
        QVERIFY(!section.clearButton()->isEnabled());

        QTest::mouseClick(section.historySwitch(), Qt::LeftButton);
        QVERIFY(!Preferences::historyEnabled());
        Preferences::setHistoryEnabled(true);
    }
};

QTEST_MAIN(TestHomeSections)
#include "test_home_sections.moc"
