// SPDX-License-Identifier: MIT
// Focus capture against the in-memory desktop: which path is taken, what is kept of the
// surrounding text, and what the copy fallback does to the user's clipboard.
#include "desktop/fake/fake_desktop.h"
#include "desktop/focus_context.h"

#include <QTest>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <limits>

using Attr = std::optional<AccessibleValue>;
Q_DECLARE_METATYPE(Attr)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(TextRange)

namespace {

const QString kSelectedText = QString::fromLatin1(AccessibleAttribute::kSelectedText);
const QString kValue = QString::fromLatin1(AccessibleAttribute::kValue);
const QString kRange = QString::fromLatin1(AccessibleAttribute::kSelectedTextRange);

RunningApplication editorApp()
{
    RunningApplication app;
    app.processId = 4242;
    app.localizedName = QStringLiteral("Text Editor");
    app.windowClass = QStringLiteral("Gedit");
    app.windowId = 0x1400007;
    return app;
}

int graphemes(const QString& s)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    int n = 0;
    while (finder.toNextBoundary() >= 0)
        ++n;
    return n;
}

ClipboardItem imageItem()
{
    return ClipboardItem{{{QStringLiteral("image/png"), QByteArray("\x89PNG\r\n\x1a\nfake", 12)}}};
}

// What the focused application does when it receives Command+C.
enum class CopyReaction { Nothing, CopyText, CopyImageOnly, CopyEmptyText, CopyLate, CopyTooLate };

void playApplication(FakeDesktop& desktop, CopyReaction reaction, const QString& copied)
{
    auto clipboard = desktop.clipboard;
    desktop.keySender->onSend = [clipboard, reaction, copied](quint16 key, quint64 flags) {
        if (key != KeyCode::kC || flags != KeyFlag::kCommand)
            return;
        switch (reaction) {
        case CopyReaction::Nothing: break;
        case CopyReaction::CopyText: clipboard->setItems({FakeClipboard::textItem(copied)}); break;
        case CopyReaction::CopyImageOnly: clipboard->setItems({imageItem()}); break;
        case CopyReaction::CopyEmptyText: clipboard->setItems({FakeClipboard::textItem(QString())}); break;
        case CopyReaction::CopyLate:
            // Arrives through the event loop while capture waits.
            QTimer::singleShot(
                100, [clipboard, copied] { clipboard->setItems({FakeClipboard::textItem(copied)}); });
            break;
        case CopyReaction::CopyTooLate:
            QTimer::singleShot(
                600, [clipboard, copied] { clipboard->setItems({FakeClipboard::textItem(copied)}); });
            break;
        }
    };
}

} // namespace

class TestFocusContext : public QObject {
    Q_OBJECT

private slots:
    void untrustedCopiesTheSelection();
    void passwordFieldGivesNothing();
    void noFrontmostApplication();
    void readsThroughAccessibility_data();
    void readsThroughAccessibility();
    void limitsCountCharacters_data();
    void limitsCountCharacters();
    void unreadableAttributes_data();
    void unreadableAttributes();
    void copyFallback_data();
    void copyFallback();
    void copyFallbackKeepsTheEventLoopTurning();
    void hungClipboardOwnerIsLeftAlone();
    void lateCopyGivesTheClipboardBack_data();
    void lateCopyGivesTheClipboardBack();
    void captureStartedWhileACopyWaits();
    void noCopyWhereNoStrokeReaches();
    void copiedSelectionKeepsOnlyItsOwnContext_data();
    void copiedSelectionKeepsOnlyItsOwnContext();
    void applicationsOwnCopyWay_data();
    void applicationsOwnCopyWay();
};

void TestFocusContext::copiedSelectionKeepsOnlyItsOwnContext_data()
{
    QTest::addColumn<TextRange>("range");
    QTest::addColumn<QString>("copied");
    QTest::addColumn<std::optional<QString>>("before");
    QTest::addColumn<std::optional<QString>>("after");
    // "alpha beta gamma": accessibility tells a range but not its text.
    QTest::newRow("range holds the copied text")
        << TextRange{6, 4} << QStringLiteral("beta") << std::optional<QString>(QStringLiteral("alpha "))
        << std::optional<QString>(QStringLiteral(" gamma"));
    // LibreOffice tells a selection in a cell or a text box as a caret at one of its ends.
    QTest::newRow("caret at its end")
        << TextRange{10, 0} << QStringLiteral("beta") << std::optional<QString>(QStringLiteral("alpha "))
        << std::optional<QString>(QStringLiteral(" gamma"));
    QTest::newRow("caret at its start")
        << TextRange{6, 0} << QStringLiteral("beta") << std::optional<QString>(QStringLiteral("alpha "))
        << std::optional<QString>(QStringLiteral(" gamma"));
    // A terminal running a full-screen program: the cursor sits at the screen's end.
    QTest::newRow("caret elsewhere") << TextRange{16, 0} << QStringLiteral("beta") << std::optional<QString>()
                                     << std::optional<QString>();
    QTest::newRow("range of other text")
        << TextRange{0, 5} << QStringLiteral("beta") << std::optional<QString>() << std::optional<QString>();
}

void TestFocusContext::copiedSelectionKeepsOnlyItsOwnContext()
{
    QFETCH(TextRange, range);
    QFETCH(QString, copied);
    QFETCH(std::optional<QString>, before);
    QFETCH(std::optional<QString>, after);
    FakeDesktop desktop;
    desktop.workspace->frontmost = editorApp();
    auto element = std::make_shared<FakeElement>();
    element->attributes.insert(kValue, QStringLiteral("alpha beta gamma"));
    element->attributes.insert(kRange, range);
    desktop.accessibility->setFocused(element);
    playApplication(desktop, CopyReaction::CopyText, copied);

    const FocusContext context = FocusContext::capture(desktop.services());
    QCOMPARE(context.selection, std::optional<QString>(copied));
    QCOMPARE(context.before, before);
    QCOMPARE(context.after, after);
}

void TestFocusContext::applicationsOwnCopyWay_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<std::optional<QString>>("selection");
    QTest::addColumn<QList<quint64>>("strokes"); // (key code << 32) | flags
    const QString start = QStringLiteral("[Editor]\nwindowClass = gedit\n");
    QTest::newRow("no section: Ctrl+C") << QString() << std::optional<QString>(QStringLiteral("copied"))
                                        << QList<quint64>{(quint64(KeyCode::kC) << 32) | KeyFlag::kCommand};
    QTest::newRow("primary selection, no key")
        << start + QStringLiteral("copy = primary\n") << std::optional<QString>(QStringLiteral("region text"))
        << QList<quint64>{};
    QTest::newRow("no copy at all") << start + QStringLiteral("copy = none\n") << std::optional<QString>()
                                    << QList<quint64>{};
    QTest::newRow("a key of its own")
        << start + QStringLiteral("copy = Ctrl+Insert\n") << std::optional<QString>()
        << QList<quint64>{(quint64(114) << 32) | KeyFlag::kCommand};
}

void TestFocusContext::applicationsOwnCopyWay()
{
    QFETCH(QString, table);
    QFETCH(std::optional<QString>, selection);
    QFETCH(QList<quint64>, strokes);
    FakeDesktop desktop;
    desktop.workspace->frontmost = editorApp();
    desktop.appKeys = std::make_shared<const AppKeyTable>(AppKeyTable::parse(table));
    // The application holds "region text" as its primary selection and copies on Ctrl+C.
    desktop.clipboard->primary = QStringLiteral("region text");
    desktop.clipboard->primaryOwnerWindow = editorApp().windowId;
    playApplication(desktop, CopyReaction::CopyText, QStringLiteral("copied"));

    const FocusContext context = FocusContext::capture(desktop.services());
    QCOMPARE(context.selection, selection);
    QList<quint64> sent;
    for (const auto& stroke : desktop.keySender->strokes)
        sent << ((quint64(stroke.keyCode) << 32) | stroke.flags);
    QCOMPARE(sent, strokes);
}

void TestFocusContext::untrustedCopiesTheSelection()
{
    FakeDesktop desktop;
    desktop.workspace->frontmost = editorApp();
    desktop.accessibility->trusted = false;
    auto element = std::make_shared<FakeElement>();
    element->attributes.insert(kSelectedText, QStringLiteral("not read"));
    desktop.accessibility->setFocused(element);
    desktop.clipboard->setText(QStringLiteral("mine"));
    playApplication(desktop, CopyReaction::CopyText, QStringLiteral("copied words"));

    const FocusContext context = FocusContext::capture(desktop.services());

    // Accessibility is off: nothing is read through it, the selection is copied and the
    // user's clipboard comes back.
    QCOMPARE(context.app, editorApp());
    QCOMPARE(context.selection, std::optional<QString>(QStringLiteral("copied words")));
    QVERIFY(!context.before);
    QVERIFY(!context.after);
    QCOMPARE(desktop.keySender->strokes.size(), 1);
    QCOMPARE(desktop.clipboard->text(), std::optional<QString>(QStringLiteral("mine")));
    QVERIFY(element->reads.isEmpty());
    QVERIFY(desktop.accessibility->systemElement->reads.isEmpty());
}

void TestFocusContext::passwordFieldGivesNothing()
{
    FakeDesktop desktop;
    desktop.workspace->frontmost = editorApp();
    auto element = std::make_shared<FakeElement>();
    element->attributes.insert(QString::fromLatin1(AccessibleAttribute::kSubrole),
                               QString::fromLatin1(AccessibleAttribute::kSecureTextField));
    element->attributes.insert(kSelectedText, QStringLiteral("\u25cf\u25cf\u25cf"));
    element->attributes.insert(kValue, QStringLiteral("\u25cf\u25cf\u25cf"));
    element->attributes.insert(kRange, TextRange{0, 3});
    desktop.accessibility->setFocused(element);
    desktop.clipboard->setText(QStringLiteral("mine"));
    const qint64 count = desktop.clipboard->changeCount();
    playApplication(desktop, CopyReaction::CopyText, QStringLiteral("hunter2"));

    const FocusContext context = FocusContext::capture(desktop.services());

    QCOMPARE(context.app, editorApp());
    QVERIFY(!context.selection);
    QVERIFY(!context.before);
    QVERIFY(!context.after);
    // No copy either: the field's text must not pass through the clipboard.
    QVERIFY(desktop.keySender->strokes.isEmpty());
    QCOMPARE(desktop.clipboard->changeCount(), count);
}

void TestFocusContext::noCopyWhereNoStrokeReaches()
{
    // A Wayland window with only XTest at hand: accessibility still reads the text
    // around the caret, and no copy is asked for (nor waited for).
    FakeDesktop desktop;
    desktop.workspace->frontmost = editorApp();
    desktop.keySender->reachable = false;
    auto element = std::make_shared<FakeElement>();
    element->attributes.insert(kValue, QStringLiteral("Hello world"));
    element->attributes.insert(kRange, TextRange{5, 0});
    desktop.accessibility->setFocused(element);
    desktop.clipboard->setText(QStringLiteral("mine"));
    const qint64 count = desktop.clipboard->changeCount();
    playApplication(desktop, CopyReaction::CopyText, QStringLiteral("copied words"));

    const FocusContext context = FocusContext::capture(desktop.services());

    QVERIFY(!context.selection);
    QCOMPARE(context.before, std::optional<QString>(QStringLiteral("Hello")));
    QCOMPARE(context.after, std::optional<QString>(QStringLiteral(" world")));
    QVERIFY(desktop.keySender->strokes.isEmpty());
    QCOMPARE(desktop.clipboard->changeCount(), count);
}

void TestFocusContext::noFrontmostApplication()
{
    FakeDesktop desktop;
    auto element = std::make_shared<FakeElement>();
    element->attributes.insert(kSelectedText, QStringLiteral("picked"));
    desktop.accessibility->setFocused(element);

    const FocusContext context = FocusContext::capture(desktop.services());
    QVERIFY(!context.app);
    QCOMPARE(context.selection, std::optional<QString>(QStringLiteral("picked")));
}

void TestFocusContext::readsThroughAccessibility_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<qint64>("location");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QString>("selectedText");
    QTest::addColumn<std::optional<QString>>("selection");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("copies");

    const QString hello = QStringLiteral("Hello brave world");
    const std::optional<QString> none;
    QTest::newRow("selection in the middle") << hello << qint64(6) << qint64(5) << QStringLiteral("brave")
                                             << std::optional<QString>(QStringLiteral("brave"))
                                             << QStringLiteral("Hello ") << QStringLiteral(" world") << false;
    QTest::newRow("selection kept untrimmed")
        << QStringLiteral("a  padded \n b") << qint64(1) << qint64(10) << QStringLiteral("  padded \n")
        << std::optional<QString>(QStringLiteral("  padded \n")) << QStringLiteral("a")
        << QStringLiteral(" b") << false;
    QTest::newRow("whole text selected") << hello << qint64(0) << qint64(hello.size()) << hello
                                         << std::optional<QString>(hello) << QString() << QString() << false;
    QTest::newRow("caret without selection copies")
        << hello << qint64(5) << qint64(0) << QString() << none << QStringLiteral("Hello")
        << QStringLiteral(" brave world") << true;
    QTest::newRow("caret at the start: before empty")
        << hello << qint64(0) << qint64(0) << QString() << none << QString() << hello << true;
    QTest::newRow("caret at the end: after empty")
        << hello << qint64(hello.size()) << qint64(0) << QString() << none << hello << QString() << true;
    QTest::newRow("location past the end")
        << hello << qint64(500) << qint64(3) << QString() << none << hello << QString() << true;
    QTest::newRow("end past the end") << hello << qint64(12) << qint64(99) << QStringLiteral("world")
                                      << std::optional<QString>(QStringLiteral("world"))
                                      << QStringLiteral("Hello brave ") << QString() << false;
    QTest::newRow("negative location") << hello << qint64(-4) << qint64(2) << QStringLiteral("He")
                                       << std::optional<QString>(QStringLiteral("He")) << QString()
                                       << QStringLiteral("llo brave world") << false;
    QTest::newRow("length that would overflow")
        << hello << qint64(6) << std::numeric_limits<qint64>::max() << QStringLiteral("brave world")
        << std::optional<QString>(QStringLiteral("brave world")) << QStringLiteral("Hello ") << QString()
        << false;
    // Offsets are UTF-16 code units: the emoji before the selection counts two.
    QTest::newRow("utf-16 offsets") << QStringLiteral("I \U0001F600 you") << qint64(5) << qint64(3)
                                    << QStringLiteral("you") << std::optional<QString>(QStringLiteral("you"))
                                    << QStringLiteral("I \U0001F600 ") << QString() << false;
    QTest::newRow("empty text") << QString() << qint64(0) << qint64(0) << QString() << none << QString()
                                << QString() << true;
}

void TestFocusContext::readsThroughAccessibility()
{
    QFETCH(QString, value);
    QFETCH(qint64, location);
    QFETCH(qint64, length);
    QFETCH(QString, selectedText);
    QFETCH(std::optional<QString>, selection);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(bool, copies);

    FakeDesktop desktop;
    desktop.workspace->frontmost = editorApp();
    auto element = std::make_shared<FakeElement>();
    element->attributes.insert(kSelectedText, selectedText);
    element->attributes.insert(kValue, value);
    element->attributes.insert(kRange, TextRange{location, length});
    desktop.accessibility->setFocused(element);
    desktop.clipboard->setText(QStringLiteral("clipboard"));
    const ClipboardSnapshot clipboardBefore = desktop.clipboard->snapshot();
    playApplication(desktop, CopyReaction::Nothing, {});

    const FocusContext context = FocusContext::capture(desktop.services());

    QCOMPARE(context.app, editorApp());
    QCOMPARE(context.selection, selection);
    QCOMPARE(context.before, std::optional<QString>(before));
    QCOMPARE(context.after, std::optional<QString>(after));
    const QList<FakeKeySender::Stroke> expected = copies
        ? QList<FakeKeySender::Stroke>{{KeyCode::kC, KeyFlag::kCommand, 0}}
        : QList<FakeKeySender::Stroke>{};
    QCOMPARE(desktop.keySender->strokes, expected);
    QCOMPARE(desktop.clipboard->snapshot(), clipboardBefore);
}

void TestFocusContext::limitsCountCharacters_data()
{
    QTest::addColumn<QString>("unit"); // one user-perceived character
    QTest::addColumn<int>("countBefore");
    QTest::addColumn<int>("countAfter");

    QTest::newRow("ascii 5000 / 1500") << QStringLiteral("x") << 5000 << 1500;
    QTest::newRow("short texts kept whole") << QStringLiteral("x") << 2999 << 999;
    QTest::newRow("exactly at the limits") << QStringLiteral("x") << 3000 << 1000;
    QTest::newRow("emoji (surrogate pairs)") << QStringLiteral("\U0001F600") << 5000 << 1500;
    QTest::newRow("family (ZWJ sequence)")
        << QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467") << 3500 << 1200;
    QTest::newRow("flags (regional indicator pairs)")
        << QStringLiteral("\U0001F1E9\U0001F1EA") << 5000 << 1500;
    QTest::newRow("combining marks") << QStringLiteral("e\u0301") << 5000 << 1500;
    // Characters longer than the look-ahead window: the window has to grow.
    QTest::newRow("stacked combining marks")
        << QStringLiteral("a").append(QString(20, QChar(0x0301))) << 3200 << 1100;
    QTest::newRow("hangul jamo") << QStringLiteral("\u1100\u1161\u11A8") << 3100 << 1100;
}

void TestFocusContext::limitsCountCharacters()
{
    QFETCH(QString, unit);
    QFETCH(int, countBefore);
    QFETCH(int, countAfter);

    // A different first character on each side shows which end was cut.
    const QString head = QStringLiteral("H") + unit.repeated(countBefore - 1);
    const QString tail = unit.repeated(countAfter - 1) + QStringLiteral("T");
    const QString selected = QStringLiteral("[sel]");
    const QString value = head + selected + tail;

    FakeDesktop desktop;
    auto element = std::make_shared<FakeElement>();
    element->attributes.insert(kSelectedText, selected);
    element->attributes.insert(kValue, value);
    element->attributes.insert(kRange, TextRange{head.size(), selected.size()});
    desktop.accessibility->setFocused(element);

    const FocusContext context = FocusContext::capture(desktop.services());
    QVERIFY(context.before && context.after);

    const int keptBefore = std::min(countBefore, FocusContext::kMaxBefore);
    const int keptAfter = std::min(countAfter, FocusContext::kMaxAfter);
    const QString expectedBefore = countBefore <= FocusContext::kMaxBefore ? head : unit.repeated(keptBefore);
    const QString expectedAfter = countAfter <= FocusContext::kMaxAfter ? tail : unit.repeated(keptAfter);
    QCOMPARE(graphemes(*context.before), keptBefore);
    QCOMPARE(graphemes(*context.after), keptAfter);
    QCOMPARE(*context.before, expectedBefore);
    QCOMPARE(*context.after, expectedAfter);
}

void TestFocusContext::unreadableAttributes_data()
{
    QTest::addColumn<Attr>("focused"); // the system-wide element's focused element
    QTest::addColumn<Attr>("selectedText");
    QTest::addColumn<Attr>("value");
    QTest::addColumn<Attr>("range");
    QTest::addColumn<bool>("expectSurroundings");

    auto element = [] { return Attr(AccessibleValue{std::shared_ptr<AccessibleElement>()}); };
    const Attr text = AccessibleValue{QStringLiteral("one two")};
    const Attr range = AccessibleValue{TextRange{4, 0}};
    const Attr none;
    // element(): the test puts the focused element itself in.
    QTest::newRow("no focused element") << none << text << text << range << false;
    QTest::newRow("focused is a string")
        << Attr(AccessibleValue{QStringLiteral("AXTextField")}) << text << text << range << false;
    QTest::newRow("focused is a number") << Attr(AccessibleValue{3.0}) << text << text << range << false;
    QTest::newRow("value missing") << element() << none << none << range << false;
    QTest::newRow("value is a number") << element() << none << Attr(AccessibleValue{7.0}) << range << false;
    QTest::newRow("range missing") << element() << none << text << none << false;
    QTest::newRow("range is a string") << element() << none << text << text << false;
    // The caret is not where the copied text is: its surroundings are not the selection's.
    QTest::newRow("selected text is a range") << element() << range << text << range << false;
}

void TestFocusContext::unreadableAttributes()
{
    QFETCH(Attr, focused);
    QFETCH(Attr, selectedText);
    QFETCH(Attr, value);
    QFETCH(Attr, range);
    QFETCH(bool, expectSurroundings);

    FakeDesktop desktop;
    auto element = std::make_shared<FakeElement>();
    if (selectedText)
        element->attributes.insert(kSelectedText, *selectedText);
    if (value)
        element->attributes.insert(kValue, *value);
    if (range)
        element->attributes.insert(kRange, *range);
    const QString focusedKey = QString::fromLatin1(AccessibleAttribute::kFocusedUIElement);
    if (focused) {
        const auto* asElement = std::get_if<std::shared_ptr<AccessibleElement>>(&*focused);
        desktop.accessibility->systemElement->attributes.insert(
            focusedKey,
            asElement ? AccessibleValue{std::static_pointer_cast<AccessibleElement>(element)} : *focused);
    }
    playApplication(desktop, CopyReaction::CopyText, QStringLiteral("copied"));

    const FocusContext context = FocusContext::capture(desktop.services());

    // Whatever could not be read, the copy fallback supplies the selection.
    QCOMPARE(context.selection, std::optional<QString>(QStringLiteral("copied")));
    QCOMPARE(desktop.keySender->strokes.size(), 1);
    if (expectSurroundings) {
        QCOMPARE(context.before, std::optional<QString>(QStringLiteral("one ")));
        QCOMPARE(context.after, std::optional<QString>(QStringLiteral("two")));
    } else {
        QVERIFY(!context.before);
        QVERIFY(!context.after);
    }
}

void TestFocusContext::copyFallback_data()
{
    QTest::addColumn<QList<ClipboardItem>>("userClipboard");
    QTest::addColumn<int>("reaction");
    QTest::addColumn<std::optional<QString>>("selection");
    QTest::addColumn<bool>("waitsFullDeadline");

    const QList<ClipboardItem> text{FakeClipboard::textItem(QStringLiteral("user text"))};
    const QList<ClipboardItem> rich{
        ClipboardItem{{{QStringLiteral("text/html"), "<b>bold</b>"}, {QStringLiteral("text/plain"), "bold"}}},
        imageItem()};
    const std::optional<QString> copied(QStringLiteral("the selection"));
    const std::optional<QString> none;
    const int copyText = int(CopyReaction::CopyText);
    QTest::newRow("text copied, text restored") << text << copyText << copied << false;
    QTest::newRow("text copied, every item and format restored") << rich << copyText << copied << false;
    QTest::newRow("empty clipboard stays empty") << QList<ClipboardItem>{} << copyText << copied << false;
    QTest::newRow("nothing copied") << text << int(CopyReaction::Nothing) << none << true;
    QTest::newRow("nothing copied to an empty clipboard")
        << QList<ClipboardItem>{} << int(CopyReaction::Nothing) << none << true;
    QTest::newRow("only an image copied") << rich << int(CopyReaction::CopyImageOnly) << none << false;
    QTest::newRow("empty text copied") << text << int(CopyReaction::CopyEmptyText) << none << false;
    QTest::newRow("copy arriving while waiting") << text << int(CopyReaction::CopyLate) << copied << false;
    QTest::newRow("copy after the deadline") << text << int(CopyReaction::CopyTooLate) << none << true;
}

void TestFocusContext::copyFallback()
{
    QFETCH(QList<ClipboardItem>, userClipboard);
    QFETCH(int, reaction);
    QFETCH(std::optional<QString>, selection);
    QFETCH(bool, waitsFullDeadline);

    FakeDesktop desktop;
    desktop.workspace->frontmost = editorApp();
    desktop.clipboard->setItems(userClipboard);
    playApplication(desktop, CopyReaction(reaction), QStringLiteral("the selection"));
    const qint64 countBefore = desktop.clipboard->changeCount();

    QElapsedTimer clock;
    clock.start();
    const FocusContext context = FocusContext::capture(desktop.services());
    const qint64 elapsed = clock.elapsed();

    QCOMPARE(context.app, editorApp());
    QCOMPARE(context.selection, selection);
    QVERIFY(!context.before);
    QVERIFY(!context.after);
    QCOMPARE(desktop.keySender->strokes, (QList<FakeKeySender::Stroke>{{KeyCode::kC, KeyFlag::kCommand, 0}}));
    // The user's clipboard is back, item for item and format for format.
    QCOMPARE(desktop.clipboard->items(), userClipboard);
    if (waitsFullDeadline) {
        QVERIFY2(elapsed >= FocusContext::kCopyDeadline.count() - 1, qPrintable(QString::number(elapsed)));
        if (reaction == int(CopyReaction::Nothing))
            QCOMPARE(desktop.clipboard->changeCount(), countBefore);
    } else {
        QVERIFY2(elapsed < FocusContext::kCopyDeadline.count(), qPrintable(QString::number(elapsed)));
    }
}

void TestFocusContext::copyFallbackKeepsTheEventLoopTurning()
{
    FakeDesktop desktop;
    playApplication(desktop, CopyReaction::Nothing, {});
    int ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
    timer.start();

    FocusContext::capture(desktop.services());
    // 0.25 s of waiting serves a 10 ms timer many times over (half is a generous floor).
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
}

void TestFocusContext::hungClipboardOwnerIsLeftAlone()
{
    FakeDesktop desktop;
    desktop.workspace->frontmost = editorApp();
    desktop.clipboard->setText(QStringLiteral("held by a frozen application"));
    desktop.clipboard->ownerHangs = true;
    playApplication(desktop, CopyReaction::CopyText, QStringLiteral("selection"));
    const qint64 count = desktop.clipboard->changeCount();

    const FocusContext context = FocusContext::capture(desktop.services());
    QCOMPARE(context.app, editorApp());
    QVERIFY(!context.selection);
    QVERIFY(desktop.keySender->strokes.isEmpty());
    QCOMPARE(desktop.clipboard->changeCount(), count);
}

void TestFocusContext::captureStartedWhileACopyWaits()
{
    // Something served by the waiting copy starts a second capture (a hot-key release, say)
    // before the application has answered the first Ctrl+C. The application answers every
    // Ctrl+C, each a while after it came.
    FakeDesktop desktop;
    desktop.clipboard->setText(QStringLiteral("user text"));
    const QList<ClipboardItem> userClipboard = desktop.clipboard->items();
    auto clipboard = desktop.clipboard;
    desktop.keySender->onSend = [clipboard](quint16 key, quint64) {
        if (key == KeyCode::kC)
            QTimer::singleShot(100, [clipboard] { clipboard->setText(QStringLiteral("the selection")); });
    };
    std::optional<FocusContext> nested;
    QTimer::singleShot(20, [&] { nested = FocusContext::capture(desktop.services()); });

    const FocusContext context = FocusContext::capture(desktop.services());
    QVERIFY(nested);
    QCOMPARE(context.selection, std::optional<QString>(QStringLiteral("the selection")));
    // Only one Ctrl+C went out: an answer to a second one would land on the clipboard
    // after both captures had put the user's contents back.
    QCOMPARE(desktop.keySender->strokes.size(), 1);
    QTest::qWait(300);
    QCOMPARE(desktop.clipboard->items(), userClipboard);
}

void TestFocusContext::lateCopyGivesTheClipboardBack_data()
{
    QTest::addColumn<QString>("writer"); // who writes the clipboard after the deadline
    QTest::addColumn<bool>("restored");
    QTest::addColumn<bool>("delivered");

    QTest::newRow("the target, late") << QStringLiteral("target") << true << true;
    QTest::newRow("an unknown owner, late") << QStringLiteral("unknown") << true << true;
    QTest::newRow("another application: the user's copy") << QStringLiteral("other") << false << false;
    QTest::newRow("ourselves: an insertion") << QStringLiteral("us") << false << false;
    QTest::newRow("the target, after the watch ended") << QStringLiteral("too late") << false << false;
    // Accessibility said nothing is selected: a later copy can only be the user's own.
    QTest::newRow("the target, with nothing selected") << QStringLiteral("caret") << false << false;
    // The activation ended (the panel closed): the user copies in the target.
    QTest::newRow("the target, after the panel closed") << QStringLiteral("closed") << false << false;
}

void TestFocusContext::lateCopyGivesTheClipboardBack()
{
    QFETCH(QString, writer);
    QFETCH(bool, restored);
    QFETCH(bool, delivered);

    FakeDesktop desktop;
    desktop.workspace->frontmost = editorApp();
    desktop.clipboard->setItems({FakeClipboard::textItem(QStringLiteral("user's clip")), imageItem()});
    const QList<ClipboardItem> userItems = desktop.clipboard->items();
    if (writer == QLatin1String("caret")) {
        auto element = std::make_shared<FakeElement>();
        element->attributes.insert(kSelectedText, QString());
        desktop.accessibility->setFocused(element);
    }
    QList<QString> late;
    const FocusContext context =
        FocusContext::capture(desktop.services(), [&late](const FocusContext& copied) {
            late.append(copied.selection.value_or(QString()));
        });
    QVERIFY(!context.selection);
    if (writer == QLatin1String("closed"))
        FocusContext::stopWatchingLateCopy();

    const auto clipboard = desktop.clipboard;
    const QString written = QStringLiteral("late selection");
    const int after =
        writer == QLatin1String("too late") ? int(FocusContext::kLateCopyWindow.count()) + 300 : 500;
    QTimer::singleShot(after, Qt::PreciseTimer, [&] {
        if (writer == QLatin1String("us")) {
            clipboard->setText(written);
            return;
        }
        if (writer != QLatin1String("unknown") && writer != QLatin1String("other"))
            clipboard->ownerWindow = editorApp().windowId;
        else if (writer == QLatin1String("other"))
            clipboard->ownerWindow = 0x3c00001;
        clipboard->setItems({FakeClipboard::textItem(written)});
    });
    QTest::qWait(after + 200);

    QCOMPARE(clipboard->items() == userItems, restored);
    if (!restored)
        QCOMPARE(clipboard->text(), std::optional<QString>(written));
    QCOMPARE(late, delivered ? QList<QString>{written} : QList<QString>{});
}

QTEST_GUILESS_MAIN(TestFocusContext)
#include "test_focus_context.moc"
