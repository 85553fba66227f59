// SPDX-License-Identifier: MIT
// What the answer panel shows for each combination of the session's fields, and the
// height of the answer area measured with the real 14 px font.

#include "panel/panel_presentation.h"
#include "panel/panel_view.h"
#include "ui/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

using Kind = Session::Phase::Kind;
using Area = PanelPresentation::RequestArea;
using Action = PanelButton::Action;

Q_DECLARE_METATYPE(Session::Phase)
Q_DECLARE_METATYPE(PanelPresentation::RequestArea)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

PanelInput input(Session::Phase phase)
{
    PanelInput in;
    in.phase = phase;
    return in;
}

QStringList labels(const PanelPresentation& p)
{
    QStringList out;
    for (const PanelButton& b : p.buttons)
        out << b.label;
    return out;
}

QString u(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

const QString kEllipsis = QString::fromUtf8("…");
// One user-perceived character made of five code points (seven UTF-16 units).
const QString kFamily = QString::fromUtf8("👨‍👩‍👧");

} // namespace

class TestPanelPresentation : public QObject {
    Q_OBJECT

private slots:
    void titleSpinnerAndRows_data();
    void titleSpinnerAndRows();
    void requestArea_data();
    void requestArea();
    void sendButtonAndReplyToCopied_data();
    void sendButtonAndReplyToCopied();
    void answerPhaseButtonsAndKeys_data();
    void answerPhaseButtonsAndKeys();
    void previewsCutAtGraphemeClusters_data();
    void previewsCutAtGraphemeClusters();
    void errorShowsMessageOnly();
    void headerAppNameAndAutoInsert();
    void keyNamesInTexts();
    void contextLine_data();
    void contextLine();
    void quickActionsWhileTheFieldIsEmpty_data();
    void quickActionsWhileTheFieldIsEmpty();

    void areaHeightRoundsUpAndCaps_data();
    void areaHeightRoundsUpAndCaps();
    void answerAreaFollowsTheRealFont();
    void longStreamedParagraphLooksAndCopiesAsOne();
};

void TestPanelPresentation::titleSpinnerAndRows_data()
{
    QTest::addColumn<Session::Phase>("phase");
    QTest::addColumn<bool>("link");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("spinner");
    QTest::addColumn<bool>("answerBox");
    QTest::addColumn<bool>("adjustRow");
    QTest::addColumn<QStringList>("buttons");

    const QStringList answerButtons{u("Insert ⏎"), "Copy", "Try again"};
    QTest::newRow("idle") << Session::Phase::idle() << false << ""
                          << "Tolvane" << false << false << false << QStringList{};
    QTest::newRow("typing") << Session::Phase::typing() << false << ""
                            << "Tolvane" << false << false << false << QStringList{u("Ask ⏎")};
    QTest::newRow("listening") << Session::Phase::listening() << false << ""
                               << "Listening" << true << false << false << QStringList{};
    QTest::newRow("thinking") << Session::Phase::thinking() << false << ""
                              << "Thinking" << true << false << false << QStringList{};
    QTest::newRow("answer") << Session::Phase::answer() << false << "Hi"
                            << "Ready" << false << true << true << answerButtons;
    QTest::newRow("answer, empty text") << Session::Phase::answer() << false << ""
                                        << "Ready" << false << false << true << answerButtons;
    QTest::newRow("answer, link") << Session::Phase::answer() << true << "Open the page"
                                  << "Live link" << false << true << false
                                  << QStringList{u("Insert ⏎"), "Copy", "Open", "Try again"};
    QTest::newRow("error") << Session::Phase::error("boom") << false << ""
                           << "Error" << false << false << false << QStringList{};
    QTest::newRow("error keeps old answer") << Session::Phase::error("boom") << false << "Partial"
                                            << "Error" << false << true << false << QStringList{};
    QTest::newRow("thinking with link kept") << Session::Phase::thinking() << true << ""
                                             << "Thinking" << true << false << false << QStringList{};
}

void TestPanelPresentation::titleSpinnerAndRows()
{
    QFETCH(Session::Phase, phase);
    QFETCH(bool, link);
    QFETCH(QString, answer);
    PanelInput in = input(phase);
    in.answer = answer;
    if (link)
        in.link = QUrl("https://example.test/page");
    const PanelPresentation p = presentPanel(in);
    QTEST(p.title, "title");
    QTEST(p.spinner, "spinner");
    QTEST(p.showAnswer, "answerBox");
    QTEST(p.showAdjustRow, "adjustRow");
    QTEST(p.refineShortcuts, "adjustRow");
    QTEST(labels(p), "buttons");
    QCOMPARE(p.showError, phase.is(Kind::Error));
}

void TestPanelPresentation::requestArea_data()
{
    QTest::addColumn<Session::Phase>("phase");
    QTest::addColumn<QString>("request");
    QTest::addColumn<bool>("loadingModel");
    QTest::addColumn<PanelPresentation::RequestArea>("area");
    QTest::addColumn<QString>("text");

    QTest::newRow("listening, model loading")
        << Session::Phase::listening() << "" << true << Area::ListeningHint << u("Loading speech model…");
    QTest::newRow("listening, words while the notice is up")
        << Session::Phase::listening() << "make it" << true << Area::LiveTranscript << u("“make it”");
    QTest::newRow("typing, empty") << Session::Phase::typing() << "" << false << Area::Field << "";
    QTest::newRow("typing, text") << Session::Phase::typing() << "draft" << false << Area::Field << "draft";
    QTest::newRow("listening, nothing heard")
        << Session::Phase::listening() << "" << false << Area::ListeningHint
        << u("Listening… release Alt+Space to send");
    QTest::newRow("listening, partial")
        << Session::Phase::listening() << "make it" << false << Area::LiveTranscript << u("“make it”");
    QTest::newRow("thinking") << Session::Phase::thinking() << "hello" << false << Area::Quoted
                              << u("“hello”");
    QTest::newRow("answer") << Session::Phase::answer() << "hello" << false << Area::Quoted << u("“hello”");
    QTest::newRow("error") << Session::Phase::error("x") << "hello" << false << Area::Quoted << u("“hello”");
    QTest::newRow("idle") << Session::Phase::idle() << "hello" << false << Area::Quoted << u("“hello”");
    QTest::newRow("thinking, no request") << Session::Phase::thinking() << "" << false << Area::None << "";
}

void TestPanelPresentation::requestArea()
{
    QFETCH(Session::Phase, phase);
    QFETCH(QString, request);
    QFETCH(bool, loadingModel);
    PanelInput in = input(phase);
    in.request = request;
    in.loadingSpeechModel = loadingModel;
    const PanelPresentation p = presentPanel(in);
    QTEST(p.requestArea, "area");
    QTEST(p.requestText, "text");
    QCOMPARE(p.requestFieldFocus, phase.is(Kind::Typing));
}

void TestPanelPresentation::sendButtonAndReplyToCopied_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<std::optional<QString>>("copied");
    QTest::addColumn<std::optional<QString>>("clipboard");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("replyToCopied");
    QTest::addColumn<QString>("placeholder");

    const QString ask = u("Ask anything — e.g. “reply yes, Thursday 3pm works”");
    const QString reply = u("How should I reply? ⏎ for a standard reply");
    const std::optional<QString> none;
    const std::optional<QString> msg = QStringLiteral("Are you free Thursday?");
    QTest::newRow("empty, nothing copied") << "" << none << none << u("Ask ⏎") << false << false << ask;
    QTest::newRow("empty, clipboard offered") << "" << none << msg << u("Ask ⏎") << false << true << ask;
    QTest::newRow("typed, clipboard offered") << "hi" << none << msg << u("Ask ⏎") << true << true << ask;
    QTest::newRow("empty, replying") << "" << msg << msg << u("Reply ⏎") << true << false << reply;
    QTest::newRow("typed, replying") << "say yes" << msg << msg << u("Ask ⏎") << true << false << reply;
}

void TestPanelPresentation::sendButtonAndReplyToCopied()
{
    QFETCH(QString, request);
    QFETCH(std::optional<QString>, copied);
    QFETCH(std::optional<QString>, clipboard);
    QFETCH(bool, enabled);
    QFETCH(bool, replyToCopied);
    PanelInput in = input(Session::Phase::typing());
    in.request = request;
    in.copied = copied;
    in.clipboardText = clipboard;
    const PanelPresentation p = presentPanel(in);
    const PanelButton* send = p.button(Action::Send);
    QVERIFY(send);
    QVERIFY(send->primary);
    QTEST(send->label, "label");
    QCOMPARE(send->enabled, enabled);
    QCOMPARE(send->opacity, enabled ? 1.0 : 0.4);
    QTEST(p.placeholder, "placeholder");
    const PanelButton* offer = p.button(Action::ReplyToCopied);
    QCOMPARE(offer != nullptr, replyToCopied);
    if (offer) {
        QVERIFY(!offer->primary);
        QVERIFY(offer->clipboardIcon);
        QCOMPARE(offer->label, QStringLiteral("Reply to copied"));
        QCOMPARE(offer->tooltip,
                 u("Use the text on your clipboard as the message to reply to (Alt+Shift+Space)"));
        QCOMPARE(p.buttons.indexOf(*offer), 1);
    }
    QCOMPARE(p.showReplyBox, copied.has_value());
    if (copied)
        QCOMPARE(p.replyText, "Replying to: " + *copied);
    QVERIFY(!p.returnInserts);
}

void TestPanelPresentation::answerPhaseButtonsAndKeys_data()
{
    QTest::addColumn<QString>("adjustText");
    QTest::addColumn<QString>("link"); // empty: none
    QTest::addColumn<bool>("returnInserts");
    QTest::addColumn<bool>("refineKeys");
    QTest::addColumn<bool>("open");
    QTest::newRow("adjust empty") << ""
                                  << "" << true << true << false;
    QTest::newRow("adjust holds text") << "more formal"
                                       << "" << false << true << false;
    QTest::newRow("https link") << ""
                                << "https://example.test" << true << false << true;
    QTest::newRow("http link") << ""
                               << "HTTP://example.test/page?q=1" << true << false << true;
    // Links the panel will not open get no "Open" button.
    QTest::newRow("file link") << ""
                               << "file:///etc/passwd" << true << false << false;
    QTest::newRow("script link") << ""
                                 << "javascript:alert(1)" << true << false << false;
    QTest::newRow("another app's scheme") << ""
                                          << "vornik://configure?url=x" << true << false << false;
    QTest::newRow("mail link") << ""
                               << "mailto:ana@example.com" << true << false << false;
    QTest::newRow("http without a host") << ""
                                         << "http:relative/page" << true << false << false;
}

void TestPanelPresentation::answerPhaseButtonsAndKeys()
{
    QFETCH(QString, adjustText);
    QFETCH(QString, link);
    PanelInput in = input(Session::Phase::answer());
    in.answer = QStringLiteral("Sure, Thursday works.");
    in.adjustText = adjustText;
    if (!link.isEmpty())
        in.link = QUrl(link);
    const PanelPresentation p = presentPanel(in);
    QTEST(p.returnInserts, "returnInserts");
    QTEST(p.refineShortcuts, "refineKeys");
    QVERIFY(p.button(Action::Insert)->primary);
    QVERIFY(!p.button(Action::Copy)->primary);
    QVERIFY(!p.button(Action::TryAgain)->primary);
    QTEST(p.button(Action::Open) != nullptr, "open");
}

void TestPanelPresentation::previewsCutAtGraphemeClusters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("shown");

    const QString a139 = QString(139, 'a');
    QTest::newRow("140 plain: whole") << QString(140, 'a') << 140 << QString(140, 'a');
    QTest::newRow("141 plain: 140 and ellipsis") << QString(141, 'a') << 140 << QString(140, 'a') + kEllipsis;
    QTest::newRow("140 with emoji last: whole") << a139 + kFamily << 140 << a139 + kFamily;
    QTest::newRow("141, emoji at the cut kept whole")
        << a139 + kFamily + "b" << 140 << a139 + kFamily + kEllipsis;
    QTest::newRow("141, emoji just past the cut")
        << QString(140, 'a') + kFamily << 140 << QString(140, 'a') + kEllipsis;
    QTest::newRow("160 plain: whole") << QString(160, 'x') << 160 << QString(160, 'x');
    QTest::newRow("161 plain") << QString(161, 'x') << 160 << QString(160, 'x') + kEllipsis;
    QTest::newRow("160 emoji: whole") << kFamily.repeated(160) << 160 << kFamily.repeated(160);
    QTest::newRow("161 emoji") << kFamily.repeated(161) << 160 << kFamily.repeated(160) + kEllipsis;
    QTest::newRow("combining accents count once") << QString::fromUtf8("e\u0301").repeated(141) << 140
                                                  << QString::fromUtf8("e\u0301").repeated(140) + kEllipsis;
}

void TestPanelPresentation::previewsCutAtGraphemeClusters()
{
    QFETCH(QString, text);
    QFETCH(int, limit);
    QFETCH(QString, shown);
    PanelInput in = input(Session::Phase::typing());
    if (limit == PanelText::kSelectionPreviewClusters) {
        in.selection = text;
        QCOMPARE(presentPanel(in).selectionText, "Selected: " + shown);
    } else {
        in.copied = text;
        QCOMPARE(presentPanel(in).replyText, "Replying to: " + shown);
    }
}

void TestPanelPresentation::errorShowsMessageOnly()
{
    PanelInput in = input(Session::Phase::error("Not signed in. Open Tolvane and sign in."));
    in.request = QStringLiteral("hello");
    in.routeLabel = QStringLiteral("fast · cache");
    const PanelPresentation p = presentPanel(in);
    QVERIFY(p.showError);
    QCOMPARE(p.errorText, QStringLiteral("Not signed in. Open Tolvane and sign in."));
    QVERIFY(p.buttons.isEmpty());
    QCOMPARE(p.routeLabel, QStringLiteral("fast · cache"));

    // No selection row for an absent or empty selection.
    for (const std::optional<QString>& sel : {std::optional<QString>(), std::optional<QString>(QString())}) {
        in.selection = sel;
        QVERIFY(!presentPanel(in).showSelection);
    }
}

void TestPanelPresentation::headerAppNameAndAutoInsert()
{
    PanelInput in = input(Session::Phase::typing());
    QVERIFY(!presentPanel(in).appName);
    in.appName = QString();
    QVERIFY(!presentPanel(in).appName);
    in.appName = QStringLiteral("Text Editor");
    QCOMPARE(presentPanel(in).appName, QStringLiteral("Text Editor"));
    QVERIFY(!presentPanel(in).autoInsertChecked);
    in.autoInsert = true;
    QVERIFY(presentPanel(in).autoInsertChecked);
}

void TestPanelPresentation::keyNamesInTexts()
{
    QCOMPARE(PanelText::shorterTooltip(), u("Make it shorter (Ctrl+−)"));
    QCOMPARE(PanelText::longerTooltip(), u("Make it longer (Ctrl+=)"));
    QCOMPARE(PanelText::autoInsertTooltip(),
             QStringLiteral("Paste answers as soon as they're ready, without pressing Insert"));
    QCOMPARE(PanelText::dropClipboardTooltip(), QStringLiteral("Don't use the clipboard"));
}

void TestPanelPresentation::areaHeightRoundsUpAndCaps_data()
{
    QTest::addColumn<qreal>("measured");
    QTest::addColumn<qreal>("area");
    QTest::newRow("99.2") << 99.2 << 104.0;
    QTest::newRow("exactly 100") << 100.0 << 104.0;
    QTest::newRow("100.01") << 100.01 << 105.0;
    QTest::newRow("316 fits") << 316.0 << 320.0;
    QTest::newRow("316.5 capped") << 316.5 << 320.0;
    QTest::newRow("400 capped") << 400.0 << 320.0;
}

void TestPanelPresentation::areaHeightRoundsUpAndCaps()
{
    QFETCH(qreal, measured);
    QTEST(AnswerMetrics::areaHeight(measured), "area");
}

void TestPanelPresentation::answerAreaFollowsTheRealFont()
{
    const QFont font = Theme::font(AnswerMetrics::kFontPixels);
    QCOMPARE(font.pixelSize(), 14);
    AnswerText view;
    view.setText(QStringLiteral("x"));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    const qreal oneLine = AnswerMetrics::measure(QStringLiteral("Hello"), font);
    QVERIFY(oneLine > 10 && oneLine < 25);
    // A word longer than the line wraps inside the word, as the view shows it.
    QVERIFY(AnswerMetrics::measure(QString(400, 'w'), font) > 2 * oneLine);

    // Grow line by line, as a streamed answer does, across 99 px and past the cap.
    QString text = QStringLiteral("line 1");
    bool crossed99 = false;
    for (int n = 1; n <= 30; ++n) {
        if (n > 1)
            text += QStringLiteral("\nline %1").arg(n);
        view.setText(text);
        const qreal measured = AnswerMetrics::measure(text, font);
        const qreal expected = std::min(std::ceil(measured) + 4, 320.0);
        QCOMPARE(view.areaHeight(), expected);
        QCOMPARE(view.height(), int(expected));
        if (measured > 99 && measured <= 100 + oneLine && !crossed99) {
            crossed99 = true;
            QCOMPARE(view.areaHeight(), std::ceil(measured) + 4);
        }
        QCoreApplication::processEvents();
        const bool scrolls = view.textEdit()->verticalScrollBar()->maximum() > 0;
        QCOMPARE(scrolls, measured + 4 > 320.5);
    }
    QVERIFY(crossed99);
    QCOMPARE(view.areaHeight(), 320.0);

    // A new answer that is short again shrinks the area.
    view.setText(QStringLiteral("Short"));
    QCOMPARE(view.areaHeight(), std::ceil(oneLine) + 4);
}

void TestPanelPresentation::longStreamedParagraphLooksAndCopiesAsOne()
{
    // One paragraph of 6000 characters streamed in small pieces, as a long answer arrives.
    QString full;
    for (int i = 0; full.size() < 6000; ++i)
        full +=
            QStringLiteral("word%1 ").arg(i % 97) + (i % 13 == 0 ? QStringLiteral("longerword ") : QString());
    AnswerText view;
    QString streamed;
    for (qsizetype at = 0; at < full.size(); at += 17) {
        streamed = full.left(at + 17);
        view.setText(streamed);
    }
    QCOMPARE(view.text(), full);
    QTextDocument* doc = view.textEdit()->document();
    QVERIFY2(doc->blockCount() > 1, "the paragraph was cut into blocks");

    // The same lines as the paragraph laid out whole.
    const QFont font = Theme::font(AnswerMetrics::kFontPixels);
    QCOMPARE(doc->documentLayout()->documentSize().height(), AnswerMetrics::measure(full, font));
    int lines = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        lines += b.layout()->lineCount();
    QTextDocument whole;
    AnswerMetrics::configure(whole, font);
    whole.setPlainText(full);
    whole.documentLayout()->documentSize();
    QCOMPARE(lines, whole.begin().layout()->lineCount());

    // Copying gives the answer's own text, across the cuts.
    view.textEdit()->selectAll();
    view.textEdit()->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), full);
    QTextCursor part(doc);
    part.setPosition(100);
    part.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    view.textEdit()->setTextCursor(part);
    view.textEdit()->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), full.mid(100)); // no cut before position 100

    // A new answer starts clean.
    view.setText(QStringLiteral("Short\nanswer"));
    QCOMPARE(doc->blockCount(), 2);
    view.textEdit()->selectAll();
    view.textEdit()->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Short\nanswer"));
}

Q_DECLARE_METATYPE(FocusContext::Withheld)

void TestPanelPresentation::contextLine_data()
{
    using Withheld = FocusContext::Withheld;
    QTest::addColumn<Session::Phase>("phase");
    QTest::addColumn<QString>("app");       // null: no name
    QTest::addColumn<QString>("selection"); // null: absent
    QTest::addColumn<int>("before");        // characters; -1: absent
    QTest::addColumn<int>("after");
    QTest::addColumn<Withheld>("withheld");
    QTest::addColumn<QString>("line"); // empty: no line
    QTest::addColumn<bool>("key");     // Ctrl+Return leaves the text out

    const auto typing = Session::Phase::typing();
    QTest::newRow("thousands apart") << typing << "Mousepad" << "sel" << 3000 << 1000 << Withheld::Nothing
                                     << "with 3 000 characters before and 1 000 after, from Mousepad" << true;
    QTest::newRow("small counts, one character")
        << typing << "Mousepad" << "sel" << 1 << 0 << Withheld::Nothing
        << "with 1 character before and 0 after, from Mousepad" << true;
    QTest::newRow("a caret without selection still sends the text around it")
        << typing << "Mousepad" << QString() << 12 << 40 << Withheld::Nothing
        << "with 12 characters before and 40 after, from Mousepad" << true;
    QTest::newRow("no application name") << typing << QString() << "sel" << 5 << 5 << Withheld::Nothing
                                         << "with 5 characters before and 5 after" << true;
    QTest::newRow("a selection at both ends: nothing around it to leave out")
        << typing << "Mousepad" << "sel" << 0 << 0 << Withheld::Nothing
        << "with 0 characters before and 0 after, from Mousepad" << false;
    QTest::newRow("the text around could not be read")
        << typing << "Mousepad" << "sel" << -1 << -1 << Withheld::Nothing
        << "the selection only, from Mousepad" << false;
    QTest::newRow("nothing at all") << typing << "Mousepad" << QString() << -1 << -1 << Withheld::Nothing
                                    << "" << false;
    QTest::newRow("no-context rule") << typing << "Mousepad" << "sel" << -1 << -1 << Withheld::Context
                                     << "the selection only, never the text around it, from Mousepad"
                                     << false;
    QTest::newRow("no-capture rule") << typing << "KeePassXC" << QString() << -1 << -1 << Withheld::Everything
                                     << "nothing is read from KeePassXC" << false;
    QTest::newRow("password field") << typing << "Firefox" << QString() << -1 << -1 << Withheld::PasswordField
                                    << "nothing is read from a password field" << false;
    QTest::newRow("while dictating, no key to press")
        << Session::Phase::listening() << "Mousepad" << "sel" << 10 << 10 << Withheld::Nothing
        << "with 10 characters before and 10 after, from Mousepad" << false;
    QTest::newRow("gone once sent") << Session::Phase::thinking() << "Mousepad" << "sel" << 10 << 10
                                    << Withheld::Nothing << "" << false;
}

void TestPanelPresentation::contextLine()
{
    QFETCH(Session::Phase, phase);
    QFETCH(QString, app);
    QFETCH(QString, selection);
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(FocusContext::Withheld, withheld);
    QFETCH(QString, line);
    QFETCH(bool, key);

    PanelInput in = input(phase);
    if (!app.isNull())
        in.appName = app;
    if (!selection.isNull())
        in.selection = selection;
    // Emoji count as one character each, as the limits do.
    if (before >= 0)
        in.before = QString::fromUtf8("😀").repeated(before);
    if (after >= 0)
        in.after = QString(after, u'a');
    in.withheld = withheld;
    in.contextExpanded = true;

    const PanelPresentation p = presentPanel(in);
    QCOMPARE(p.showContextLine, !line.isEmpty());
    QCOMPARE(p.sendWithoutContextKey, key);
    if (!line.isEmpty())
        QCOMPARE(p.contextLine,
                 key ? line + QString::fromUtf8(" · Ctrl+⏎\u00A0sends\u00A0without\u00A0it") : line);
    // Opened, it shows the very text that is sent.
    QCOMPARE(p.showContextText, p.contextExpandable);
    if (p.showContextText) {
        QCOMPARE(p.contextBefore, in.before.value_or(QString()));
        QCOMPARE(p.contextAfter, in.after.value_or(QString()));
    }
}

void TestPanelPresentation::quickActionsWhileTheFieldIsEmpty_data()
{
    QTest::addColumn<Session::Phase>("phase");
    QTest::addColumn<QString>("request");
    QTest::addColumn<bool>("copied");
    QTest::addColumn<QStringList>("shown");

    const QStringList numbered{QStringLiteral("1  Fix"), QStringLiteral("2  Shorten")};
    QTest::newRow("empty field, numbered") << Session::Phase::typing() << "" << false << numbered;
    QTest::newRow("something typed") << Session::Phase::typing() << "a" << false << QStringList{};
    QTest::newRow("replying to copied text") << Session::Phase::typing() << "" << true << QStringList{};
    QTest::newRow("dictating") << Session::Phase::listening() << "" << false << QStringList{};
    QTest::newRow("answer") << Session::Phase::answer() << "" << false << QStringList{};
}

void TestPanelPresentation::quickActionsWhileTheFieldIsEmpty()
{
    QFETCH(Session::Phase, phase);
    QFETCH(QString, request);
    QFETCH(bool, copied);
    QFETCH(QStringList, shown);

    PanelInput in = input(phase);
    in.request = request;
    if (copied)
        in.copied = QStringLiteral("Are you free?");
    in.quickActions = {QStringLiteral("Fix"), QStringLiteral("Shorten")};
    QCOMPARE(presentPanel(in).quickActions, shown);
}

QTEST_MAIN(TestPanelPresentation)
#include "test_panel_presentation.moc"
