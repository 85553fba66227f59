// SPDX-License-Identifier: MIT
// Insertion against the in-memory desktop: what is on the clipboard when, which strokes
// are sent, and what the user finds on the clipboard afterwards.
#include "desktop/fake/fake_desktop.h"
#include "desktop/keystroke.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

RunningApplication targetApp()
{
    RunningApplication app;
    app.processId = 777;
    app.localizedName = QStringLiteral("Mail");
    app.windowClass = QStringLiteral("Mail");
    app.windowId = 0x2000003;
    return app;
}

ClipboardItem imageItem()
{
    return ClipboardItem{{{QStringLiteral("image/png"), QByteArray("\x89PNG\r\n\x1a\nimg", 11)}}};
}

} // namespace

Q_DECLARE_METATYPE(QList<FakeKeySender::Stroke>)

class TestKeystroke : public QObject {
    Q_OBJECT

private slots:
    void sendPassesKeyAndFlags();
    void insertTimeline();
    void insertRestoresTheClipboard_data();
    void insertRestoresTheClipboard();
    void insertWithoutTarget();
    void newerCopyIsNotOverwritten();
    void secondInsertionWithinTheRestoreTime();
    void restoreWaitsForTheTargetToRead_data();
    void restoreWaitsForTheTargetToRead();
    void applicationsOwnPasteKey_data();
    void applicationsOwnPasteKey();
    void keyTableFiles();
    void targetsOwnWindowIsTold_data();
    void targetsOwnWindowIsTold();
};

void TestKeystroke::targetsOwnWindowIsTold_data()
{
    QTest::addColumn<qint64>("frontProcess");
    QTest::addColumn<bool>("told");
    QTest::newRow("a dialog of the target") << qint64(777) << true;
    QTest::newRow("another application's window") << qint64(888) << false;
}

void TestKeystroke::targetsOwnWindowIsTold()
{
    QFETCH(qint64, frontProcess);
    QFETCH(bool, told);
    FakeDesktop desktop;
    desktop.clipboard->setText(QStringLiteral("previous"));
    RunningApplication front = targetApp();
    front.windowId = 0x2000099;
    front.processId = frontProcess;
    // The paste opens a window in front of the target.
    desktop.keySender->onSend = [&](quint16, quint64) { desktop.workspace->frontmost = front; };
    QList<quint64> windows;
    Keystroke::insert(desktop.services(), QStringLiteral("the answer"), targetApp(),
                      [&windows](const RunningApplication& window) { windows << window.windowId; });
    QTRY_COMPARE_WITH_TIMEOUT(desktop.clipboard->text(), std::optional<QString>(QStringLiteral("previous")),
                              5000);
    QCOMPARE(windows, told ? QList<quint64>{front.windowId} : QList<quint64>{});
}

void TestKeystroke::applicationsOwnPasteKey_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QList<FakeKeySender::Stroke>>("strokes");
    QTest::newRow("no section") << QString()
                                << QList<FakeKeySender::Stroke>{{KeyCode::kV, KeyFlag::kCommand, 0}};
    QTest::newRow("another application's section")
        << QStringLiteral("[Other]\nwindowClass = other\npaste = Shift+Insert\n")
        << QList<FakeKeySender::Stroke>{{KeyCode::kV, KeyFlag::kCommand, 0}};
    QTest::newRow("a key that only pastes")
        << QStringLiteral("[Mail]\nwindowClass = MAIL\npaste = Shift+Insert\n")
        << QList<FakeKeySender::Stroke>{{114, KeyFlag::kShift, 0}};
    QTest::newRow("no key pastes") << QStringLiteral("[Mail]\nwindowClass = mail\npaste = none\n")
                                   << QList<FakeKeySender::Stroke>{};
}

void TestKeystroke::applicationsOwnPasteKey()
{
    QFETCH(QString, table);
    QFETCH(QList<FakeKeySender::Stroke>, strokes);
    FakeDesktop desktop;
    desktop.appKeys = std::make_shared<const AppKeyTable>(AppKeyTable::parse(table));
    desktop.clipboard->setText(QStringLiteral("previous"));
    Keystroke::insert(desktop.services(), QStringLiteral("the answer"), targetApp());
    QTest::qWait(int(Keystroke::kRestoreDelay.count()) + 200);
    QCOMPARE(desktop.keySender->strokes, strokes);
    // Without a paste the answer stays where the user can paste it by hand.
    QCOMPARE(desktop.clipboard->text(),
             std::optional<QString>(strokes.isEmpty() ? QStringLiteral("the answer")
                                                      : QStringLiteral("previous")));
}

void TestKeystroke::keyTableFiles()
{
    // The installed table, then the user's: a section of the same name replaces the
    // installed one, others add to it; lines that cannot be read are skipped.
    QTemporaryDir dir;
    const auto write = [&dir](const char* name, const char* text) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write("installed.conf",
          "# comment\n[Emacs]\nwindowClass = Emacs\ncopy = primary\npaste = Shift+Insert\n"
          "pasteHint = Ctrl+Y\n[Kept]\nwindowClass = kept\npaste = ctrl+shift+v\n");
    write("user.conf",
          "[emacs]\nwindowClass = Emacs\npaste = none\nbogus line\ncopy = sideways\n"
          "[Added]\nwindowClass = added, other\ncopy = Alt+W\n");
    const AppKeyTable table = AppKeyTable::fromFiles({dir.filePath(QStringLiteral("installed.conf")),
                                                      dir.filePath(QStringLiteral("missing.conf")),
                                                      dir.filePath(QStringLiteral("user.conf"))});
    const auto app = [](const char* klass, const char* instance) {
        RunningApplication a;
        a.windowClass = QString::fromLatin1(klass);
        a.windowInstance = QString::fromLatin1(instance);
        return std::optional<RunningApplication>(a);
    };

    const AppKeys emacs = table.keysFor(app("Emacs", "emacs"));
    QCOMPARE(emacs.copy, AppKeys::Copy::Keys); // the user's section has no copy line it could read
    QVERIFY(!emacs.paste);
    QCOMPARE(emacs.pasteHint, QStringLiteral("Ctrl+V"));

    const AppKeys kept = table.keysFor(app("Kept", "kept"));
    QCOMPARE(kept.paste,
             std::optional<KeyChord>(
                 KeyChord{KeyCode::kV, KeyFlag::kCommand | KeyFlag::kShift, QStringLiteral("Ctrl+Shift+V")}));
    QCOMPARE(kept.pasteHint, QStringLiteral("Ctrl+Shift+V"));

    const AppKeys added = table.keysFor(app("Something", "other"));
    QCOMPARE(added.copyKeys, (KeyChord{13, KeyFlag::kOption, QStringLiteral("Alt+W")}));
    QCOMPARE(table.keysFor(std::nullopt), AppKeys{});
    QCOMPARE(table.keysFor(app("Gedit", "gedit")), AppKeys{});

    // The table shipped with the program: Emacs is never sent Ctrl+C or Ctrl+V.
    const AppKeyTable shipped =
        AppKeyTable::fromFiles({QStringLiteral(TOLVANE_SOURCE_DIR "/desktop/app-keys.conf")});
    const AppKeys shippedEmacs = shipped.keysFor(app("Emacs", "emacs"));
    QCOMPARE(shippedEmacs.copy, AppKeys::Copy::PrimarySelection);
    QCOMPARE(shippedEmacs.paste,
             std::optional<KeyChord>(KeyChord{114, KeyFlag::kShift, QStringLiteral("Shift+Insert")}));
}

void TestKeystroke::sendPassesKeyAndFlags()
{
    FakeDesktop desktop;
    Keystroke::send(desktop.services(), KeyCode::kC, KeyFlag::kCommand);
    Keystroke::send(desktop.services(), KeyCode::kV, KeyFlag::kCommand | KeyFlag::kShift);
    QCOMPARE(desktop.keySender->strokes,
             (QList<FakeKeySender::Stroke>{{8, 0x100000, 0}, {9, 0x100000 | 0x20000, 0}}));

    // Without a key sender nothing happens, and nothing breaks.
    DesktopServices bare;
    Keystroke::send(bare, KeyCode::kV, KeyFlag::kCommand);
}

void TestKeystroke::insertTimeline()
{
    FakeDesktop desktop;
    desktop.clipboard->setText(QStringLiteral("previous"));
    std::optional<QString> clipboardAtPaste;
    desktop.keySender->onSend = [&](quint16, quint64) { clipboardAtPaste = desktop.clipboard->text(); };

    QElapsedTimer clock;
    clock.start();
    desktop.keySender->clock.start();
    desktop.workspace->clock.start();
    Keystroke::insert(desktop.services(), QStringLiteral("the answer"), targetApp());

    // At once: the answer is the only content and the target is activated; no stroke yet.
    QCOMPARE(desktop.clipboard->items(),
             QList<ClipboardItem>{FakeClipboard::textItem(QStringLiteral("the answer"))});
    QCOMPARE(desktop.workspace->activations, QList<RunningApplication>{targetApp()});
    QVERIFY(desktop.keySender->strokes.isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(desktop.keySender->strokes.size(), 1, 5000);
    const FakeKeySender::Stroke paste = desktop.keySender->strokes.first();
    QCOMPARE(paste.keyCode, KeyCode::kV);
    QCOMPARE(paste.flags, KeyFlag::kCommand);
    QVERIFY2(paste.atMs >= Keystroke::kPasteDelay.count(), qPrintable(QString::number(paste.atMs)));
    QCOMPARE(clipboardAtPaste, std::optional<QString>(QStringLiteral("the answer")));
    // The answer stays until the restore.
    QCOMPARE(desktop.clipboard->text(), std::optional<QString>(QStringLiteral("the answer")));

    QTRY_COMPARE_WITH_TIMEOUT(desktop.clipboard->text(), std::optional<QString>(QStringLiteral("previous")),
                              5000);
    QVERIFY2(clock.elapsed() >= Keystroke::kRestoreDelay.count(),
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(desktop.keySender->strokes.size(), 1);
}

void TestKeystroke::insertRestoresTheClipboard_data()
{
    QTest::addColumn<QList<ClipboardItem>>("before");
    QTest::addColumn<QList<ClipboardItem>>("after");

    const QList<ClipboardItem> answer{FakeClipboard::textItem(QStringLiteral("answer"))};
    const QList<ClipboardItem> text{FakeClipboard::textItem(QStringLiteral("P"))};
    const QList<ClipboardItem> image{imageItem()};
    const QList<ClipboardItem> mixed{
        ClipboardItem{{{QStringLiteral("text/html"), "<i>P</i>"}, {QStringLiteral("text/plain"), "P"}}},
        imageItem()};
    QTest::newRow("plain text comes back") << text << text;
    QTest::newRow("empty clipboard keeps the answer") << QList<ClipboardItem>{} << answer;
    QTest::newRow("image comes back") << image << image;
    QTest::newRow("rich text and image come back") << mixed << mixed;
}

void TestKeystroke::insertRestoresTheClipboard()
{
    QFETCH(QList<ClipboardItem>, before);
    QFETCH(QList<ClipboardItem>, after);

    FakeDesktop desktop;
    desktop.clipboard->setItems(before);
    Keystroke::insert(desktop.services(), QStringLiteral("answer"), targetApp());
    QCOMPARE(desktop.clipboard->text(), std::optional<QString>(QStringLiteral("answer")));

    QTRY_COMPARE_WITH_TIMEOUT(desktop.keySender->strokes.size(), 1, 5000);
    // Past the restore time: the final content is what the user had (or the answer).
    QTest::qWait(Keystroke::kRestoreDelay.count() - Keystroke::kPasteDelay.count() + 100);
    QCOMPARE(desktop.clipboard->items(), after);
}

void TestKeystroke::insertWithoutTarget()
{
    FakeDesktop desktop;
    Keystroke::insert(desktop.services(), QStringLiteral("answer"), std::nullopt);
    QVERIFY(desktop.workspace->activations.isEmpty());
    // The paste goes to whatever has the focus.
    QTRY_COMPARE_WITH_TIMEOUT(desktop.keySender->strokes.size(), 1, 5000);
    QVERIFY(desktop.workspace->activations.isEmpty());
}

void TestKeystroke::newerCopyIsNotOverwritten()
{
    FakeDesktop desktop;
    desktop.clipboard->setText(QStringLiteral("previous"));
    Keystroke::insert(desktop.services(), QStringLiteral("answer"), targetApp());
    QTRY_COMPARE_WITH_TIMEOUT(desktop.keySender->strokes.size(), 1, 5000);
    // The user copies something right after the paste.
    desktop.clipboard->setText(QStringLiteral("copied just now"));
    QTest::qWait(Keystroke::kRestoreDelay.count() - Keystroke::kPasteDelay.count() + 100);
    QCOMPARE(desktop.clipboard->text(), std::optional<QString>(QStringLiteral("copied just now")));
}

void TestKeystroke::secondInsertionWithinTheRestoreTime()
{
    FakeDesktop desktop;
    desktop.clipboard->setText(QStringLiteral("P"));
    Keystroke::insert(desktop.services(), QStringLiteral("A"), targetApp());
    QTest::qWait(200);
    Keystroke::insert(desktop.services(), QStringLiteral("B"), targetApp());
    QTRY_COMPARE_WITH_TIMEOUT(desktop.keySender->strokes.size(), 2, 5000);
    // The second insertion remembered the first answer and gives it back; the first one
    // does not put P over the second answer while that is being pasted.
    QTest::qWait(Keystroke::kRestoreDelay.count() + 100);
    QCOMPARE(desktop.clipboard->text(), std::optional<QString>(QStringLiteral("A")));
}

QTEST_GUILESS_MAIN(TestKeystroke)
#include "test_keystroke.moc"

void TestKeystroke::restoreWaitsForTheTargetToRead_data()
{
    QTest::addColumn<int>("readAtMs");   // when the target reads the answer; -1: never
    QTest::addColumn<bool>("asksFirst"); // it reads once, asks in a window of its own, then
                                         // reads again, or takes the clipboard over
    QTest::addColumn<int>("restoredByMs");
    QTest::addColumn<int>("notBeforeMs");

    // Reading at once (the usual case) adds nothing to the 0.72 s.
    QTest::newRow("reads at once") << 150 << false << 900 << int(Keystroke::kRestoreDelay.count());
    QTest::newRow("reads late") << 2000 << false << 2300 << 2000;
    // A terminal that asks "paste this?" reads again once the user answers.
    QTest::newRow("asks in a window of its own") << 2000 << true << 2300 << 2000;
    QTest::newRow("asks, then takes the clipboard over") << -2000 << true << 2300 << 2000;
    QTest::newRow("never reads") << -1 << false << int(Keystroke::kRestoreLimit.count()) + 400
                                 << int(Keystroke::kRestoreLimit.count());
}

void TestKeystroke::restoreWaitsForTheTargetToRead()
{
    QFETCH(int, readAtMs);
    QFETCH(bool, asksFirst);
    QFETCH(int, restoredByMs);
    QFETCH(int, notBeforeMs);

    FakeDesktop desktop;
    desktop.workspace->frontmost = targetApp();
    desktop.clipboard->setText(QStringLiteral("previous"));
    // A clipboard manager asks for the data the moment it appears: no read of the target's.
    desktop.clipboard->reads = 1;
    QElapsedTimer clock;
    clock.start();
    Keystroke::insert(desktop.services(), QStringLiteral("answer"), targetApp());
    if (asksFirst) {
        QTimer::singleShot(150, Qt::PreciseTimer, [&] {
            ++desktop.clipboard->reads;
            RunningApplication question = targetApp();
            question.windowId = 0x2000042;
            desktop.workspace->frontmost = question;
        });
    }
    if (readAtMs >= 0) {
        QTimer::singleShot(readAtMs, Qt::PreciseTimer, [&] {
            desktop.workspace->frontmost = targetApp();
            ++desktop.clipboard->reads;
        });
    } else if (readAtMs < -1) {
        QTimer::singleShot(-readAtMs, Qt::PreciseTimer, [&] {
            desktop.workspace->frontmost = targetApp();
            desktop.clipboard->ownerWindow = targetApp().windowId;
            desktop.clipboard->setItems({FakeClipboard::textItem(QStringLiteral("answer"))});
        });
    }

    qint64 restoredAt = -1;
    while (clock.elapsed() < restoredByMs && restoredAt < 0) {
        QTest::qWait(10);
        if (desktop.clipboard->text() == std::optional<QString>(QStringLiteral("previous")))
            restoredAt = clock.elapsed();
    }
    QVERIFY2(restoredAt >= notBeforeMs, qPrintable(QString::number(restoredAt)));
    QCOMPARE(desktop.keySender->pastesFinished, 1);
}
