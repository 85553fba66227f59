// SPDX-License-Identifier: MIT
// The panel widget on a real session: keys and buttons call the session, the rows follow
// its changes, the auto-insert checkbox writes the preference, and a change of appearance
// repaints the open panel. The session talks to the in-memory desktop and a local
// event-stream server.

#include "panel/panel_view.h"
#include "panel/quick_action_row.h"
#include "session/preferences.h"
#include "session/quick_actions.h"
#include "session/request_history.h"
#include "session/session.h"

#include "desktop/dictation.h"
#include "desktop/fake/fake_desktop.h"
#include "desktop/fake/fake_speech.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sse.h"
#include "ui/button_styles.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

using namespace std::chrono_literals;
using Kind = Session::Phase::Kind;
using Response = FixtureServer::Response;
using Action = PanelButton::Action;

namespace {

Response answerWith(const QString& text)
{
    return Response::eventStream(
        {sse("route", "{\"route\":\"R\",\"source\":\"S\"}"),
         sse("delta", QJsonDocument(QJsonObject{{"t", text}}).toJson(QJsonDocument::Compact)),
         sse("done", "{\"ms\":640,\"route\":\"R\"}")});
}

QJsonObject bodyOf(const FixtureServer::Request& r)
{
    return QJsonDocument::fromJson(r.body).object();
}

// A session on fakes, signed in to a local server, shown in a panel window.
struct Harness {
    FakeDesktop desktop;
    FakeSpeechRecognizer* recognizer = nullptr;
    FixtureServer server;
    std::unique_ptr<Session> session;
    std::unique_ptr<PanelView> panel;
    int closes = 0;

    Harness()
    {
        auto speech = std::make_unique<FakeSpeechRecognizer>();
        recognizer = speech.get();
        session = std::make_unique<Session>(
            desktop.services(),
            std::make_unique<Dictation>(std::make_unique<FakeAudioInput>(), std::move(speech)));
        session->setOnClose([this] { ++closes; });
        session->setConfig(AgentConfig{server.origin(), QStringLiteral("tok"), std::nullopt});
        RunningApplication app;
        app.processId = 7;
        app.localizedName = QStringLiteral("Notes");
        desktop.workspace->frontmost = app;
        server.setResponse(answerWith(QStringLiteral("Sure, Thursday works.")));

        panel = std::make_unique<PanelView>(session.get());
        panel->show();
        panel->activateWindow();
    }

    bool ready() { return QTest::qWaitForWindowActive(panel.get()); }

    // A typed ask answered by the server.
    void toAnswer(const QString& request = QStringLiteral("hello"))
    {
        session->begin(false, false);
        session->setRequest(request);
        session->send();
    }

    QWidget* focusTarget() { return QApplication::focusWidget() ? QApplication::focusWidget() : panel.get(); }
};

} // namespace

class TestPanelView : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        Theme::monitor()->setOverride(Theme::Appearance::Light);
        Preferences::setAutoInsert(false);
    }

    void typingFocusesFieldAndReturnSends();
    void shiftReturnKeepsANewLine();
    void returnInAdjustFieldRefines();
    void returnElsewhereInsertsOnlyWithEmptyAdjust();
    void refineShortcutsOnlyWithAdjustRow_data();
    void refineShortcutsOnlyWithAdjustRow();
    void escapeClosesInEveryPhase_data();
    void escapeClosesInEveryPhase();
    void escapeWhileHoldingTheHotKeyModifiers_data();
    void escapeWhileHoldingTheHotKeyModifiers();
    void requestFieldGrowsFromOneToFourLines();
    void previewsKeepTheirLineLimits();
    void phaseChangeAnimatesHeightAndAnswerFades();
    void onlyWebLinksAreOpened();
    void replyBoxCrossAndReplyToCopied();
    void whitespaceClipboardOffersNoReply();
    void autoInsertCheckboxWritesPreference();
    void openHandsTheLinkToTheOpener();
    void rowsFollowStreamingAnswer();
    void appearanceChangeRepaintsOpenPanel();
    void keysOfTheEmptyField_data();
    void keysOfTheEmptyField();
    void quickActionClickSendsIt();
    void upOnlyOnTheFirstLineRecalls();
    void contextLineOpensAndCtrlReturnLeavesTheTextOut();
};

void TestPanelView::keysOfTheEmptyField_data()
{
    QTest::addColumn<QString>("typed"); // before the key
    QTest::addColumn<QString>("keys");  // the key pressed (its text)
    QTest::addColumn<QString>("sent");  // null: nothing sent
    QTest::addColumn<QString>("field"); // the field afterwards

    const QList<QuickAction> defaults = QuickActions::defaults();
    QTest::newRow("1 sends the first action at once")
        << "" << "1" << defaults.at(0).request << defaults.at(0).request;
    QTest::newRow("5 sends the fifth") << "" << "5" << defaults.at(4).request << defaults.at(4).request;
    QTest::newRow("6 has no action: typed") << "" << "6" << QString() << "6";
    QTest::newRow("0 is no action") << "" << "0" << QString() << "0";
    QTest::newRow("a digit after text is text") << "room " << "1" << QString() << "room 1";
}

void TestPanelView::keysOfTheEmptyField()
{
    QFETCH(QString, typed);
    QFETCH(QString, keys);
    QFETCH(QString, sent);
    QFETCH(QString, field);

    Harness h;
    QVERIFY(h.ready());
    h.session->begin(false, false);
    QTRY_COMPARE(QApplication::focusWidget(), h.panel->requestField());
    QTest::keyClicks(h.panel->requestField(), typed);
    QTest::keyClicks(h.panel->requestField(), keys);
    QCOMPARE(h.session->request(), field);
    if (sent.isNull()) {
        QCOMPARE(h.session->phase().kind, Kind::Typing);
        QCOMPARE(h.server.requests().size(), 0);
        return;
    }
    // No Return needed.
    QCOMPARE(h.session->phase().kind, Kind::Thinking);
    QVERIFY(h.server.waitForRequests(1));
    QCOMPARE(bodyOf(h.server.requests().first()).value("text").toString(), sent);
}

void TestPanelView::quickActionClickSendsIt()
{
    Harness h;
    QVERIFY(h.ready());
    h.session->begin(false, false);
    PanelParts::QuickActionRow* row = h.panel->quickActionRow();
    QTRY_VERIFY(row->isVisible());
    QCOMPARE(row->chips().size(), QuickActions::defaults().size());
    QCOMPARE(row->chips().at(1)->text(), QStringLiteral("2  Make it shorter"));
    QTest::mouseClick(row->chips().at(1), Qt::LeftButton);
    QVERIFY(h.server.waitForRequests(1));
    QCOMPARE(bodyOf(h.server.requests().first()).value("text").toString(),
             QuickActions::defaults().at(1).request);
    // The row goes as soon as the field holds the request.
    QVERIFY(!row->isVisible());
}

void TestPanelView::upOnlyOnTheFirstLineRecalls()
{
    {
        RequestHistory history(Preferences::historyPath());
        history.load();
        QCOMPARE(history.add(QStringLiteral("older")), std::nullopt);
        QCOMPARE(history.add(QStringLiteral("newer")), std::nullopt);
    }
    Harness h;
    QVERIFY(h.ready());
    h.session->begin(false, false);
    QTRY_COMPARE(QApplication::focusWidget(), h.panel->requestField());
    QTextEdit* field = h.panel->requestField();
    // On the second line of a draft, Up moves the cursor up.
    QTest::keyClicks(field, "one");
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(field, "two");
    QTest::keyClick(field, Qt::Key_Up);
    QCOMPARE(h.session->request(), QStringLiteral("one\ntwo"));
    QCOMPARE(field->textCursor().blockNumber(), 0);
    // On the first, it brings back the newest request, then the one before.
    QTest::keyClick(field, Qt::Key_Up);
    QCOMPARE(field->toPlainText(), QStringLiteral("newer"));
    QTest::keyClick(field, Qt::Key_Up);
    QCOMPARE(field->toPlainText(), QStringLiteral("older"));
    QTest::keyClick(field, Qt::Key_Down);
    QTest::keyClick(field, Qt::Key_Down);
    QCOMPARE(field->toPlainText(), QStringLiteral("one\ntwo"));
    QCOMPARE(h.session->request(), QStringLiteral("one\ntwo"));

    // Sent, closed with Escape, opened again: Up in the empty field brings it back.
    QTest::keyClick(field, Qt::Key_Return);
    QTRY_COMPARE(h.session->phase().kind, Kind::Answer);
    QTest::keyClick(h.panel.get(), Qt::Key_Escape);
    QCOMPARE(h.session->phase().kind, Kind::Idle);
    h.session->begin(false, false);
    QTRY_COMPARE(QApplication::focusWidget(), h.panel->requestField());
    QTest::keyClick(field, Qt::Key_Up);
    QCOMPARE(field->toPlainText(), QStringLiteral("one\ntwo"));
}

void TestPanelView::contextLineOpensAndCtrlReturnLeavesTheTextOut()
{
    Harness h;
    auto element = std::make_shared<FakeElement>();
    element->attributes.insert(AccessibleAttribute::kSelectedText, QStringLiteral("world"));
    element->attributes.insert(AccessibleAttribute::kValue, QStringLiteral("hello world, and more"));
    element->attributes.insert(AccessibleAttribute::kSelectedTextRange, TextRange{6, 5});
    h.desktop.accessibility->setFocused(element);
    QVERIFY(h.ready());
    h.session->begin(false, false);
    QLabel* line = h.panel->contextLine();
    QTRY_VERIFY(line->isVisible());
    QVERIFY2(line->text().contains(QStringLiteral("with 6 characters before and 10 after, from Notes")),
             qPrintable(line->text()));
    QVERIFY2(line->text().contains(QString::fromUtf8("Ctrl+⏎")), qPrintable(line->text()));
    QVERIFY(!h.panel->contextText()->isVisible());
    QTest::mouseClick(line, Qt::LeftButton);
    QTRY_VERIFY(h.panel->contextText()->isVisible());
    QCOMPARE(h.panel->contextText()->toPlainText(), QStringLiteral("hello world, and more"));

    QTest::keyClicks(h.panel->requestField(), "fix");
    QTest::keyClick(h.panel->requestField(), Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(h.server.waitForRequests(1));
    const QJsonObject body = bodyOf(h.server.requests().first());
    QCOMPARE(body.value("selection").toString(), QStringLiteral("world"));
    QVERIFY(!body.contains("before"));
    QVERIFY(!body.contains("after"));

    // The next activation opens with the line closed.
    h.session->begin(false, false);
    QVERIFY(!h.panel->contextText()->isVisible());
}

void TestPanelView::typingFocusesFieldAndReturnSends()
{
    Harness h;
    QVERIFY(h.ready());
    QSignalSpy focusWanted(h.panel.get(), &PanelView::requestFocusWanted);
    h.session->begin(false, false);
    QVERIFY(h.panel->wantsRequestFocus());
    QCOMPARE(focusWanted.count(), 1);
    QTRY_COMPARE(QApplication::focusWidget(), h.panel->requestField());
    QCOMPARE(h.panel->requestField()->placeholderText(),
             QString::fromUtf8("Ask anything — e.g. “reply yes, Thursday 3pm works”"));

    StyledButton* send = h.panel->footerButton(Action::Send);
    QVERIFY(!send->isEnabled());
    QCOMPARE(send->contentOpacity(), 0.4);

    QTest::keyClicks(h.panel->requestField(), "hello");
    QCOMPARE(h.session->request(), QStringLiteral("hello"));
    QVERIFY(send->isEnabled());
    QCOMPARE(send->contentOpacity(), 1.0);

    QTest::keyClick(h.panel->requestField(), Qt::Key_Return);
    QCOMPARE(h.session->phase().kind, Kind::Thinking);
    QVERIFY(h.server.waitForRequests(1));
    QCOMPARE(bodyOf(h.server.requests().first()).value("text").toString(), QStringLiteral("hello"));
    QTRY_COMPARE(h.session->phase().kind, Kind::Answer);
    QTRY_COMPARE(h.panel->answerText()->text(), QStringLiteral("Sure, Thursday works."));
}

void TestPanelView::shiftReturnKeepsANewLine()
{
    Harness h;
    QVERIFY(h.ready());
    h.session->begin(false, false);
    QTest::keyClicks(h.panel->requestField(), "line one");
    QTest::keyClick(h.panel->requestField(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(h.panel->requestField(), "two");
    QCOMPARE(h.session->phase().kind, Kind::Typing);
    QCOMPARE(h.session->request(), QStringLiteral("line one\ntwo"));
    QCOMPARE(h.server.requests().size(), 0);
}

void TestPanelView::returnInAdjustFieldRefines()
{
    Harness h;
    QVERIFY(h.ready());
    h.toAnswer();
    QTRY_VERIFY(!h.session->isStreaming());
    QVERIFY(h.panel->adjustField()->isVisible());
    QCOMPARE(h.panel->adjustField()->placeholderText(),
             QString::fromUtf8("Adjust… e.g. more formal, in Cantonese"));

    h.panel->adjustField()->setFocus();
    QTest::keyClicks(h.panel->adjustField(), "more formal");
    QCOMPARE(h.session->adjustText(), QStringLiteral("more formal"));
    QTest::keyClick(h.panel->adjustField(), Qt::Key_Return);
    QCOMPARE(h.closes, 0);
    QVERIFY(h.server.waitForRequests(2));
    const QJsonObject body = bodyOf(h.server.requests().at(1));
    QCOMPARE(body.value("adjust").toString(), QStringLiteral("more formal"));
    QCOMPARE(body.value("draft").toString(), QStringLiteral("Sure, Thursday works."));
    QCOMPARE(h.session->adjustText(), QString());
    QTRY_COMPARE(h.panel->adjustField()->text(), QString());
}

void TestPanelView::returnElsewhereInsertsOnlyWithEmptyAdjust()
{
    Harness h;
    QVERIFY(h.ready());
    h.toAnswer();
    QTRY_VERIFY(!h.session->isStreaming());

    // With text in the adjust field, Return on the answer does not insert.
    h.session->setAdjustText(QStringLiteral("in French"));
    h.panel->answerText()->textEdit()->setFocus();
    QTest::keyClick(h.panel->answerText()->textEdit(), Qt::Key_Return);
    QCOMPARE(h.session->phase().kind, Kind::Answer);
    QCOMPARE(h.closes, 0);

    // Cleared again, Return inserts: the panel closes and the answer is pasted.
    h.session->setAdjustText(QString());
    QTest::keyClick(h.panel->answerText()->textEdit(), Qt::Key_Return);
    QCOMPARE(h.session->phase().kind, Kind::Idle);
    QCOMPARE(h.closes, 1);
    QTRY_COMPARE(h.desktop.clipboard->text(),
                 std::optional<QString>(QStringLiteral("Sure, Thursday works.")));
}

void TestPanelView::refineShortcutsOnlyWithAdjustRow_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("instruction");
    QTest::newRow("Ctrl+-") << int(Qt::Key_Minus) << "make it shorter";
    QTest::newRow("Ctrl+=") << int(Qt::Key_Equal) << "make it longer and more detailed";
}

void TestPanelView::refineShortcutsOnlyWithAdjustRow()
{
    QFETCH(int, key);
    QFETCH(QString, instruction);
    Harness h;
    QVERIFY(h.ready());

    // Typing: no adjust row, the keys do nothing.
    h.session->begin(false, false);
    QTest::keyClick(h.focusTarget(), Qt::Key(key), Qt::ControlModifier);
    QCOMPARE(h.server.requests().size(), 0);

    h.session->setRequest(QStringLiteral("hello"));
    h.session->send();
    QTRY_VERIFY(!h.session->isStreaming());
    QCOMPARE(h.session->phase().kind, Kind::Answer);
    QTest::keyClick(h.focusTarget(), Qt::Key(key), Qt::ControlModifier);
    QVERIFY(h.server.waitForRequests(2));
    QCOMPARE(bodyOf(h.server.requests().at(1)).value("adjust").toString(), instruction);
}

void TestPanelView::escapeClosesInEveryPhase_data()
{
    QTest::addColumn<QString>("phase");
    for (const char* p : {"typing", "listening", "thinking", "answer", "error"})
        QTest::newRow(p) << p;
}

void TestPanelView::escapeClosesInEveryPhase()
{
    QFETCH(QString, phase);
    Harness h;
    QVERIFY(h.ready());
    if (phase == "typing") {
        h.session->begin(false, false);
    } else if (phase == "listening") {
        h.session->begin(true, false);
        h.recognizer->deliverPartial(QStringLiteral("make it"));
    } else if (phase == "thinking") {
        // The route arrives, the answer never does.
        Response open = Response::eventStream({sse("route", "{\"route\":\"R\",\"source\":\"S\"}")});
        open.keepOpen = true;
        h.server.setResponse(open);
        h.toAnswer();
    } else if (phase == "answer") {
        h.toAnswer();
        QTRY_VERIFY(!h.session->isStreaming());
    } else {
        h.session->setConfig(std::nullopt);
        h.toAnswer();
    }
    const Kind expected = phase == "typing" ? Kind::Typing
        : phase == "listening"              ? Kind::Listening
        : phase == "thinking"               ? Kind::Thinking
        : phase == "answer"                 ? Kind::Answer
                                            : Kind::Error;
    QCOMPARE(int(h.session->phase().kind), int(expected));
    QTest::keyClick(h.focusTarget(), Qt::Key_Escape);
    QCOMPARE(h.session->phase().kind, Kind::Idle);
    QCOMPARE(h.closes, 1);
}

void TestPanelView::escapeWhileHoldingTheHotKeyModifiers_data()
{
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Alt") << int(Qt::AltModifier);
    QTest::newRow("Alt+Shift") << int(Qt::AltModifier | Qt::ShiftModifier);
}

void TestPanelView::escapeWhileHoldingTheHotKeyModifiers()
{
    QFETCH(int, modifiers);
    Harness h;
    QVERIFY(h.ready());
    h.session->begin(true, false);
    QCOMPARE(h.session->phase().kind, Kind::Listening);
    QTest::keyClick(h.focusTarget(), Qt::Key_Escape, Qt::KeyboardModifiers(modifiers));
    QCOMPARE(h.session->phase().kind, Kind::Idle);
    QCOMPARE(h.closes, 1);
}

void TestPanelView::requestFieldGrowsFromOneToFourLines()
{
    Harness h;
    QVERIFY(h.ready());
    h.session->begin(false, false);
    QTextEdit* field = h.panel->requestField();
    const qreal line = QFontMetricsF(field->font()).lineSpacing();
    QCOMPARE(field->font().pixelSize(), 15);
    // Empty, the field is as tall as its placeholder needs (it wraps with wide fonts).
    const qreal inner = PanelView::kWidth - 2 * PanelView::kMargin - 2 * field->document()->documentMargin();
    const qreal placeholder =
        QFontMetricsF(field->font())
            .boundingRect(QRectF(0, 0, inner, 1e6), Qt::TextWordWrap, field->placeholderText())
            .height();
    QVERIFY(field->height() >= int(placeholder));
    h.session->setRequest(QStringLiteral("one"));
    QCOMPARE(field->height(), int(std::ceil(line)));
    const int oneLine = h.panel->contentHeight();

    h.session->setRequest(QStringLiteral("one\ntwo"));
    QVERIFY(field->height() > int(1.5 * line));
    QVERIFY(h.panel->contentHeight() > oneLine);

    h.session->setRequest(QStringLiteral("1\n2\n3\n4\n5\n6\n7"));
    QCOMPARE(field->height(), int(std::ceil(4 * line)));
    QCOMPARE(field->toPlainText(), h.session->request());
}

void TestPanelView::previewsKeepTheirLineLimits()
{
    Harness h;
    QVERIFY(h.ready());
    const QString longText = QStringLiteral("lorem ipsum dolor sit amet ").repeated(12);
    auto element = std::make_shared<FakeElement>();
    element->attributes.insert(AccessibleAttribute::kSelectedText, longText);
    h.desktop.accessibility->setFocused(element);
    h.desktop.clipboard->setText(longText + longText);
    h.session->begin(false, true);
    QTRY_COMPARE(h.panel->height(), h.panel->contentHeight());

    QLabel* selection = nullptr;
    QLabel* reply = nullptr;
    for (QLabel* l : h.panel->findChildren<QLabel*>()) {
        if (l->text().startsWith("Selected: "))
            selection = l;
        if (l->text().startsWith("Replying to: "))
            reply = l;
    }
    QVERIFY(selection && reply);
    const qreal line = QFontMetricsF(selection->font()).lineSpacing();
    QCOMPARE(selection->font().pixelSize(), 11);
    QVERIFY2(selection->height() <= int(std::ceil(2 * line)) + 1,
             qPrintable(QString::number(selection->height())));
    QVERIFY(selection->height() > int(line * 1.5));
    QVERIFY2(reply->height() <= int(std::ceil(3 * line)) + 1, qPrintable(QString::number(reply->height())));
    QVERIFY(reply->height() > int(line * 2.5));
    QVERIFY(selection->text().endsWith(QString::fromUtf8("…")));
    QVERIFY(reply->text().endsWith(QString::fromUtf8("…")));

    // Line ends count as lines too.
    element->attributes.insert(AccessibleAttribute::kSelectedText, QStringLiteral("one\ntwo\nthree\nfour"));
    h.session->begin(false, false);
    for (QLabel* l : h.panel->findChildren<QLabel*>())
        if (l->text().startsWith("Selected: "))
            selection = l;
    QCOMPARE(selection->text().count(QLatin1Char('\n')), 1);
    QCOMPARE(selection->text(), QString::fromUtf8("Selected: one\ntwo…"));
    QVERIFY(selection->height() <= int(std::ceil(2 * line)) + 1);
}

void TestPanelView::phaseChangeAnimatesHeightAndAnswerFades()
{
    // Without quick actions the typing panel is the smaller one.
    QVERIFY(QuickActions::save(*Preferences::settings(), {}));
    const auto restore = qScopeGuard([] { QuickActions::restoreDefaults(*Preferences::settings()); });
    Harness h;
    QVERIFY(h.ready());
    h.session->begin(false, false);
    QTRY_COMPARE(h.panel->height(), h.panel->contentHeight());
    const int typingHeight = h.panel->height();

    QList<int> heights;
    connect(h.panel.get(), &PanelView::preferredSizeChanged, h.panel.get(),
            [&](QSize s) { heights.append(s.height()); });
    h.toAnswer();
    QTRY_VERIFY(!h.session->isStreaming());
    QTRY_COMPARE(h.panel->height(), h.panel->contentHeight());
    const int answerHeight = h.panel->height();
    QVERIFY(answerHeight > typingHeight);
    // The height moved through values in between rather than jumping.
    const int between = int(std::count_if(heights.begin(), heights.end(),
                                          [&](int v) { return v > typingHeight && v < answerHeight; }));
    QVERIFY2(between >= 3, qPrintable(QString::number(between)));

    // A new ask clears the answer: the box stays while it fades out, then goes.
    h.server.setResponse(Response::eventStream({sse("route", "{\"route\":\"R\",\"source\":\"S\"}")}, 0ms));
    h.session->send();
    QCOMPARE(h.session->answer(), QString());
    QVERIFY(h.panel->answerText()->isVisible());
    QCOMPARE(h.panel->answerText()->text(), QStringLiteral("Sure, Thursday works."));
    QTRY_VERIFY(!h.panel->answerText()->isVisible());
    QTRY_COMPARE(h.panel->height(), h.panel->contentHeight());
    QVERIFY(h.panel->height() < answerHeight);
}

// Receives the links the desktop would open, per scheme.
class UrlSink : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

void TestPanelView::onlyWebLinksAreOpened()
{
    UrlSink sink;
    for (const char* scheme : {"https", "http", "file", "vornik", "ssh"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &sink, "open");
    Harness h;
    QVERIFY(h.ready());
    for (const char* url : {"https://t.example/a", "file:///etc/passwd", "vornik://pair?code=1", "ssh://host",
                            "http://t.example/b"}) {
        h.server.setResponse(Response::eventStream(
            {sse("link", QByteArray("{\"url\":\"") + url + "\",\"message\":\"Open it\"}")}));
        h.toAnswer();
        QTRY_VERIFY(h.session->link().has_value());
        QTRY_VERIFY(!h.session->isStreaming());
        QTest::mouseClick(h.panel->footerButton(Action::Open), Qt::LeftButton);
    }
    QCOMPARE(sink.urls, (QList<QUrl>{QUrl("https://t.example/a"), QUrl("http://t.example/b")}));

    // A host's own opener gets the same filtered links.
    QList<QUrl> opened;
    h.panel->setUrlOpener([&](const QUrl& url) { opened.append(url); });
    for (const char* url : {"file:///home/user/run.desktop", "https://t.example/c"}) {
        h.server.setResponse(Response::eventStream(
            {sse("link", QByteArray("{\"url\":\"") + url + "\",\"message\":\"Open it\"}")}));
        h.toAnswer();
        QTRY_VERIFY(h.session->link().has_value());
        QTRY_VERIFY(!h.session->isStreaming());
        QTest::mouseClick(h.panel->footerButton(Action::Open), Qt::LeftButton);
    }
    QCOMPARE(opened, QList<QUrl>{QUrl("https://t.example/c")});
    for (const char* scheme : {"https", "http", "file", "vornik", "ssh"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void TestPanelView::replyBoxCrossAndReplyToCopied()
{
    Harness h;
    QVERIFY(h.ready());
    h.desktop.clipboard->setText(QStringLiteral("  Are you free Thursday?\n"));
    h.session->begin(false, true);
    QCOMPARE(h.session->copied(), std::optional<QString>(QStringLiteral("Are you free Thursday?")));
    StyledButton* send = h.panel->footerButton(Action::Send);
    QCOMPARE(send->text(), QString::fromUtf8("Reply ⏎"));
    QVERIFY(send->isEnabled());
    QVERIFY(!h.panel->footerButton(Action::ReplyToCopied)->isVisible());
    QCOMPARE(h.panel->requestField()->placeholderText(),
             QString::fromUtf8("How should I reply? ⏎ for a standard reply"));
    QVERIFY(h.panel->dropCopiedButton()->isVisible());
    QCOMPARE(h.panel->dropCopiedButton()->toolTip(), QStringLiteral("Don't use the clipboard"));

    QTest::mouseClick(h.panel->dropCopiedButton(), Qt::LeftButton);
    QVERIFY(!h.session->copied());
    QVERIFY(!h.panel->dropCopiedButton()->isVisible());
    QCOMPARE(send->text(), QString::fromUtf8("Ask ⏎"));
    QVERIFY(!send->isEnabled());
    QCOMPARE(h.panel->requestField()->placeholderText(),
             QString::fromUtf8("Ask anything — e.g. “reply yes, Thursday 3pm works”"));
    StyledButton* offer = h.panel->footerButton(Action::ReplyToCopied);
    QVERIFY(offer->isVisible());

    QTest::mouseClick(offer, Qt::LeftButton);
    QCOMPARE(h.session->copied(), std::optional<QString>(QStringLiteral("Are you free Thursday?")));
    QVERIFY(!offer->isVisible());
}

void TestPanelView::whitespaceClipboardOffersNoReply()
{
    Harness h;
    QVERIFY(h.ready());
    h.desktop.clipboard->setText(QStringLiteral(" \n\t "));
    h.session->begin(false, false);
    QVERIFY(!h.panel->footerButton(Action::ReplyToCopied)->isVisible());
    h.desktop.clipboard->setText(QStringLiteral("A message"));
    h.session->setRequest(QStringLiteral("x")); // any change redraws
    QVERIFY(h.panel->footerButton(Action::ReplyToCopied)->isVisible());
}

void TestPanelView::autoInsertCheckboxWritesPreference()
{
    Preferences::setAutoInsert(true);
    Harness h;
    QVERIFY(h.ready());
    QCheckBox* box = h.panel->autoInsertBox();
    QVERIFY(box->isChecked()); // the stored value, without a notice
    QCOMPARE(box->toolTip(),
             QStringLiteral("Paste answers as soon as they're ready, without pressing Insert"));
    QSignalSpy changed(Preferences::instance(), &Preferences::didChange);
    box->click();
    QVERIFY(!Preferences::autoInsert());
    QCOMPARE(changed.count(), 1);
    box->click();
    QVERIFY(Preferences::autoInsert());
    QCOMPARE(changed.count(), 2);

    // Another writer (the home window, the tray menu) moves the checkbox along.
    Preferences::setAutoInsert(false);
    QVERIFY(!box->isChecked());
    QCOMPARE(changed.count(), 3);
}

void TestPanelView::openHandsTheLinkToTheOpener()
{
    Harness h;
    QVERIFY(h.ready());
    QList<QUrl> opened;
    h.panel->setUrlOpener([&](const QUrl& url) { opened.append(url); });
    h.server.setResponse(Response::eventStream(
        {sse("link", "{\"url\":\"https://t.example/live\",\"message\":\"Open the live page\"}")}));
    h.toAnswer();
    QTRY_VERIFY(h.session->link().has_value());
    QTRY_VERIFY(!h.session->isStreaming());
    QCOMPARE(h.panel->presentation().title, QStringLiteral("Live link"));
    QVERIFY(!h.panel->adjustField()->isVisible());
    StyledButton* open = h.panel->footerButton(Action::Open);
    QVERIFY(open->isVisible());
    QTest::mouseClick(open, Qt::LeftButton);
    QCOMPARE(opened, QList<QUrl>{QUrl("https://t.example/live")});
}

void TestPanelView::rowsFollowStreamingAnswer()
{
    Harness h;
    QVERIFY(h.ready());
    QSignalSpy sizes(h.panel.get(), &PanelView::preferredSizeChanged);
    QList<QByteArray> parts{sse("route", "{\"route\":\"fast\",\"source\":\"cache\"}")};
    for (int i = 0; i < 30; ++i)
        parts << sse("delta", QByteArray("{\"t\":\"word ") + QByteArray::number(i) + " and more words\"}");
    parts << sse("done", "{\"ms\":1834,\"route\":\"fast\"}");
    h.server.setResponse(Response::eventStream(parts, 5ms));
    h.toAnswer(QStringLiteral("tell me"));
    QTRY_VERIFY(!h.session->isStreaming());
    QCOMPARE(h.panel->answerText()->text(), h.session->answer());
    QVERIFY(h.panel->answerText()->isVisible());
    QVERIFY(h.panel->answerText()->areaHeight() > 20);
    QTRY_COMPARE(h.panel->height(), h.panel->contentHeight());
    QVERIFY(sizes.count() > 0);
    QCOMPARE(h.panel->sizeHint().width(), 420);
    // The mask leaves the rounded corners out and keeps the card.
    const QRegion mask = h.panel->outlineMask();
    QVERIFY(!mask.contains(QPoint(0, 0)));
    QVERIFY(!mask.contains(QPoint(419, h.panel->height() - 1)));
    QVERIFY(mask.contains(QPoint(210, 1)));
    QVERIFY(mask.contains(QPoint(1, h.panel->height() / 2)));
    const auto labels = h.panel->findChildren<QLabel*>();
    auto shows = [&](const QString& text) {
        return std::any_of(labels.begin(), labels.end(),
                           [&](QLabel* l) { return l->isVisible() && l->text() == text; });
    };
    QVERIFY(shows(QString::fromUtf8("fast · 1.8s")));
    QVERIFY(shows(QString::fromUtf8("“tell me”")));
    QVERIFY(shows(QStringLiteral("Ready")));
    QVERIFY(shows(QStringLiteral("Notes")));
}

void TestPanelView::appearanceChangeRepaintsOpenPanel()
{
    Harness h;
    QVERIFY(h.ready());
    h.session->begin(false, false);
    QTRY_COMPARE(h.panel->height(), h.panel->contentHeight());
    auto cardAt = [&] {
        const QImage img = h.panel->grab().toImage();
        return img.pixelColor(img.width() / 2, 3).name();
    };
    QCOMPARE(cardAt(), QStringLiteral("#ffffff"));
    QLabel* title = nullptr;
    for (QLabel* l : h.panel->findChildren<QLabel*>())
        if (l->text() == QStringLiteral("Tolvane"))
            title = l;
    QVERIFY(title);
    QCOMPARE(title->palette().color(QPalette::WindowText).name(), QStringLiteral("#0a0a0a"));

    Theme::monitor()->setOverride(Theme::Appearance::Dark);
    QCOMPARE(cardAt(), QStringLiteral("#171717"));
    QCOMPARE(title->palette().color(QPalette::WindowText).name(), QStringLiteral("#fafafa"));
    QVERIFY(h.panel->isVisible());
    Theme::monitor()->setOverride(std::nullopt);
}

QTEST_MAIN(TestPanelView)
#include "test_panel_view.moc"
