// SPDX-License-Identifier: MIT
// The session state machine driven end to end: the desktop through the in-memory fakes,
// dictation through a scripted recogniser, and the answer stream from a real HTTP server
// on 127.0.0.1 whose responses arrive with delays, so ordering and cancellation happen
// on the wire and in the event loop as they do for a user.
#include "session/preferences.h"
#include "session/session.h"

#include "desktop/dictation.h"
#include "desktop/fake/fake_desktop.h"
#include "desktop/fake/fake_speech.h"
#include "desktop/key_sender.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sse.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;
using Phase = Session::Phase;
using Kind = Session::Phase::Kind;
using Response = FixtureServer::Response;

Q_DECLARE_METATYPE(Session::Phase)
Q_DECLARE_METATYPE(FixtureServer::Response)

QT_BEGIN_NAMESPACE
namespace QTest {
template<> char* toString(const Session::Phase& phase)
{
    static const char* const names[] = {"error", "idle", "typing", "listening", "thinking", "answer"};
    QByteArray text = names[int(phase.kind)];
    if (phase.kind == Kind::Error)
        text += "(" + phase.message.toUtf8() + ")";
    return qstrdup(text.constData());
}
} // namespace QTest
QT_END_NAMESPACE

namespace {

const QString kWarning = QString::fromUtf16(u"\u26A0\uFE0F");

// One event-stream event as the service writes it.
QByteArray delta(const QString& text)
{
    return sse("delta", QJsonDocument(QJsonObject{{"t", text}}).toJson(QJsonDocument::Compact));
}
QByteArray done(int ms, const char* route)
{
    return sse("done", QByteArray("{\"ms\":") + QByteArray::number(ms) + ",\"route\":\"" + route + "\"}");
}

// A stream that answers `text` in one delta and finishes.
Response answerWith(const QString& text)
{
    return Response::eventStream(
        {sse("route", "{\"route\":\"R\",\"source\":\"S\"}"), delta(text), done(640, "R")});
}

// Everything one session needs, wired to fakes. The captured application is "Notes", with
// "world" selected in "hello world!".
struct Harness {
    FakeDesktop desktop;
    FakeSpeechRecognizer* recognizer = nullptr;
    std::unique_ptr<Session> session;
    int closes = 0;
    RunningApplication app;

    explicit Harness(bool speechAvailable = true, std::shared_ptr<const AppKeyTable> keys = nullptr)
    {
        desktop.appKeys = std::move(keys);
        auto audio = std::make_unique<FakeAudioInput>();
        std::unique_ptr<FakeSpeechRecognizer> speech;
        if (speechAvailable) {
            speech = std::make_unique<FakeSpeechRecognizer>();
            recognizer = speech.get();
        }
        session = std::make_unique<Session>(desktop.services(),
                                            std::make_unique<Dictation>(std::move(audio), std::move(speech)));
        session->setOnClose([this] { ++closes; });

        app.processId = 4242;
        app.localizedName = QStringLiteral("Notes");
        app.windowClass = QStringLiteral("Notes");
        app.windowId = 0x600001;
        desktop.workspace->frontmost = app;

        auto field = std::make_shared<FakeElement>();
        field->attributes.insert(AccessibleAttribute::kSelectedText, QStringLiteral("world"));
        field->attributes.insert(AccessibleAttribute::kValue, QStringLiteral("hello world!"));
        field->attributes.insert(AccessibleAttribute::kSelectedTextRange, TextRange{6, 5});
        desktop.accessibility->setFocused(field);
    }

    void signIn(const FixtureServer& server)
    {
        session->setConfig(AgentConfig{server.origin(), QStringLiteral("tok"), std::nullopt});
    }

    // A typed ask of `request` in a fresh activation.
    void ask(const QString& request)
    {
        session->begin(false, false);
        session->setRequest(request);
        session->send();
    }
};

QJsonObject bodyOf(const FixtureServer::Request& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

} // namespace

class TestSession : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_configHome;

private slots:
    void initTestCase()
    {
        QVERIFY(m_configHome.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_configHome.path()));
        // The duration in the route label must not follow the user's locale.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }

    void init() { Preferences::setAutoInsert(false); }

    void phaseEquality_data()
    {
        QTest::addColumn<Phase>("a");
        QTest::addColumn<Phase>("b");
        QTest::addColumn<bool>("equal");

        QTest::newRow("same case") << Phase::typing() << Phase::typing() << true;
        QTest::newRow("other case") << Phase::typing() << Phase::listening() << false;
        QTest::newRow("same message") << Phase::error("x") << Phase::error("x") << true;
        QTest::newRow("other message") << Phase::error("x") << Phase::error("y") << false;
        QTest::newRow("empty error is no idle") << Phase::error("") << Phase::idle() << false;
        QTest::newRow("message ignored elsewhere") << Phase{Kind::Answer, "a"} << Phase::answer() << true;
    }

    void phaseEquality()
    {
        QFETCH(Phase, a);
        QFETCH(Phase, b);
        QFETCH(bool, equal);
        QCOMPARE(a == b, equal);
        QCOMPARE(b == a, equal);
    }

    void clipboardText_data()
    {
        QTest::addColumn<QStringList>("clipboard"); // empty list: no text at all
        QTest::addColumn<QString>("expected");      // null: absent

        QTest::newRow("no text") << QStringList{} << QString();
        QTest::newRow("only white space") << QStringList{" \n\t\r\n "} << QString();
        QTest::newRow("trimmed") << QStringList{"\n  Can we meet?  \r\n"} << QStringLiteral("Can we meet?");
        QTest::newRow("inner lines kept") << QStringList{"a\n\nb\n"} << QStringLiteral("a\n\nb");
    }

    void clipboardText()
    {
        QFETCH(QStringList, clipboard);
        QFETCH(QString, expected);

        Harness h;
        if (!clipboard.isEmpty())
            h.desktop.clipboard->setText(clipboard.first());
        const std::optional<QString> text = h.session->clipboardText();
        QCOMPARE(text.has_value(), !expected.isNull());
        if (text)
            QCOMPARE(*text, expected);
    }

    void beginStartsAFreshActivation_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("reply");
        QTest::addColumn<bool>("speech");
        QTest::addColumn<QString>("clipboard"); // null: empty clipboard
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<QString>("copied"); // null: absent
        QTest::addColumn<bool>("autoInsert");

        QTest::newRow("tap ignores the clipboard")
            << false << false << true << "Hi" << Phase::typing() << QString() << false;
        QTest::newRow("reply with empty clipboard")
            << false << true << true << QString() << Phase::typing() << QString() << false;
        QTest::newRow("reply with blank clipboard")
            << false << true << true << " \n " << Phase::typing() << QString() << false;
        QTest::newRow("reply with copied text") << false << true << true << "  Lunch at 12?\n"
                                                << Phase::typing() << "Lunch at 12?" << false;
        QTest::newRow("hold") << true << false << true << QString() << Phase::listening() << QString()
                              << true;
        QTest::newRow("hold without speech recognition")
            << true << false << false << QString() << Phase::error("Speech recognition is not available")
            << QString() << true;
    }

    void beginStartsAFreshActivation()
    {
        QFETCH(bool, listening);
        QFETCH(bool, reply);
        QFETCH(bool, speech);
        QFETCH(QString, clipboard);
        QFETCH(Phase, phase);
        QFETCH(QString, copied);
        QFETCH(bool, autoInsert);

        Harness h(speech);
        if (!clipboard.isNull())
            h.desktop.clipboard->setText(clipboard);
        h.session->setRequest("left over");
        h.session->setAdjustText("more formal");
        h.session->setCopied(QStringLiteral("old message"));

        QSignalSpy changes(h.session.get(), &Session::changed);
        h.session->begin(listening, reply);

        QCOMPARE(h.session->phase(), phase);
        QCOMPARE(h.session->copied().has_value(), !copied.isNull());
        if (!copied.isNull())
            QCOMPARE(*h.session->copied(), copied);
        QCOMPARE(h.session->autoInsert(), autoInsert);
        QCOMPARE(h.session->request(), QString());
        QCOMPARE(h.session->adjustText(), QStringLiteral("more formal"));
        QCOMPARE(h.session->context().app, std::optional(h.app));
        QCOMPARE(h.session->context().selection, std::optional(QStringLiteral("world")));
        QCOMPARE(h.session->context().before, std::optional(QStringLiteral("hello ")));
        QCOMPARE(h.session->context().after, std::optional(QStringLiteral("!")));
        QVERIFY(changes.count() >= 1);
        QCOMPARE(h.closes, 0);
    }

    // The capture may copy the selection through the clipboard; the message replied to is
    // what the clipboard held before that.
    void replyReadsTheClipboardBeforeTheCapture()
    {
        Harness h;
        h.desktop.accessibility->setFocused(nullptr); // forces the copy fallback
        h.desktop.clipboard->setText("Message to answer");
        h.desktop.keySender->onSend = [&](quint16 key, quint64) {
            if (key == KeyCode::kC)
                h.desktop.clipboard->setText("the selection");
        };

        h.session->begin(false, true);

        QCOMPARE(h.session->copied(), std::optional(QStringLiteral("Message to answer")));
        QCOMPARE(h.session->context().selection, std::optional(QStringLiteral("the selection")));
        QCOMPARE(h.desktop.clipboard->text(), std::optional(QStringLiteral("Message to answer")));
    }

    void askCarriesTheCapturedContext()
    {
        FixtureServer server;
        server.setResponse(answerWith("Hi"));
        Harness h;
        h.signIn(server);

        h.ask("  fix the typo \n");
        QCOMPARE(h.session->phase(), Phase::thinking());
        QVERIFY(h.session->isStreaming());
        QVERIFY(server.waitForRequests(1));

        const QJsonObject body = bodyOf(server.requests().first());
        const QJsonObject expected{{"text", "fix the typo"}, {"selection", "world"}, {"before", "hello "},
                                   {"after", "!"},           {"app", "Notes"},       {"device", "mac"}};
        QCOMPARE(body, expected);
        QCOMPARE(server.requests().first().header("Authorization"), QByteArray("Bearer tok"));
        // The typed text is left as typed.
        QCOMPARE(h.session->request(), QStringLiteral("  fix the typo \n"));
        QTRY_COMPARE(h.session->answer(), QStringLiteral("Hi"));
    }

    void replyWithEmptyRequestSendsTheStandardReply()
    {
        FixtureServer server;
        server.setResponse(answerWith("Sure, 12 works."));
        Harness h;
        h.signIn(server);
        h.desktop.clipboard->setText("\n  Lunch at 12?  \n");

        h.session->begin(false, true);
        h.session->send();

        QCOMPARE(h.session->request(), QStringLiteral("Write my reply to this message"));
        QVERIFY(server.waitForRequests(1));
        const QJsonObject body = bodyOf(server.requests().first());
        QCOMPARE(body.value("text").toString(), QStringLiteral("Write my reply to this message"));
        QCOMPARE(body.value("copied").toString(), QStringLiteral("Lunch at 12?"));
        QTRY_COMPARE(h.session->phase(), Phase::answer());
    }

    void sendWithNothingToSendOrNoConfiguration_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<QString>("shownRequest");

        QTest::newRow("spaces and line ends") << " \n\t \r\n" << true << Phase::typing() << " \n\t \r\n";
        QTest::newRow("empty") << "" << true << Phase::typing() << "";
        QTest::newRow("not signed in")
            << "hello" << false << Phase::error("Not signed in. Open Tolvane and sign in.") << "hello";
    }

    void sendWithNothingToSendOrNoConfiguration()
    {
        QFETCH(QString, request);
        QFETCH(bool, signedIn);
        QFETCH(Phase, phase);
        QFETCH(QString, shownRequest);

        FixtureServer server;
        server.setResponse(answerWith("never"));
        Harness h;
        if (signedIn)
            h.signIn(server);
        h.ask(request);

        QCOMPARE(h.session->phase(), phase);
        QCOMPARE(h.session->request(), shownRequest);
        QCOMPARE(h.session->answer(), QString());
        QVERIFY(!h.session->isStreaming());
        QTest::qWait(100);
        QCOMPARE(server.connections(), 0);
    }

    // "Try again" after signing out keeps the answer on screen and shows the error.
    void sendWithoutConfigurationKeepsTheAnswer()
    {
        FixtureServer server;
        server.setResponse(answerWith("Hello"));
        Harness h;
        h.signIn(server);
        h.ask("greet");
        QTRY_VERIFY(!h.session->isStreaming());

        h.session->setConfig(std::nullopt);
        h.session->send();
        QCOMPARE(h.session->phase(), Phase::error("Not signed in. Open Tolvane and sign in."));
        QCOMPARE(h.session->answer(), QStringLiteral("Hello"));
        QCOMPARE(server.requests().size(), 1);
    }

    void streamEventsChangeTheFields_data()
    {
        QTest::addColumn<Response>("response");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("routeLabel");
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<QString>("link"); // empty: absent

        const QString dot = QString::fromUtf16(u" \u00B7 ");
        const auto stream = [](QList<QByteArray> parts) { return Response::eventStream(parts, 30ms); };

        QTest::newRow("route, Hel, lo, done") << stream({sse("route", "{\"route\":\"R\",\"source\":\"S\"}"),
                                                         delta("Hel"), delta("lo"), done(1834, "R")})
                                              << "Hello"
                                              << "R" + dot + "1.8s" << Phase::answer() << "";
        QTest::newRow("route only") << stream({sse("route", "{\"route\":\"R\",\"source\":\"S\"}")}) << ""
                                    << "R" + dot + "S" << Phase::thinking() << "";
        QTest::newRow("reset between deltas")
            << stream({delta("first"), sse("reset", "{}"), delta("second")}) << "second"
            << "" << Phase::answer() << "";
        QTest::newRow("link replaces the text")
            << stream({delta("partial"),
                       sse("link", "{\"url\":\"https://t.example/w/1\",\"message\":\"Follow it\"}")})
            << "Follow it"
            << "" << Phase::answer() << "https://t.example/w/1";
        QTest::newRow("failure") << stream({delta("a"), sse("error", "{\"message\":\"Model overloaded\"}")})
                                 << "a"
                                 << "" << Phase::error("Model overloaded") << "";
        QTest::newRow("delta after failure")
            << stream({sse("error", "{\"message\":\"slow\"}"), delta("ok")}) << "ok"
            << "" << Phase::answer() << "";
        // The service always ends with done, also after a failure: the failure stays.
        QTest::newRow("failure, then done")
            << stream({sse("error", "{\"message\":\"The language model stopped answering\"}"), done(5, "R")})
            << ""
            << "R" + dot + "0.0s" << Phase::error("The language model stopped answering") << "";
        QTest::newRow("failure, delta, done")
            << stream({sse("error", "{\"message\":\"slow\"}"), delta("ok"), done(5, "R")}) << "ok"
            << "R" + dot + "0.0s" << Phase::answer() << "";
        QTest::newRow("done without text") << stream({done(0, "X")}) << ""
                                           << "X" + dot + "0.0s" << Phase::answer() << "";
        QTest::newRow("long duration") << stream({delta("x"), done(61950, "R")}) << "x"
                                       << "R" + dot + "62.0s" << Phase::answer() << "";
        QTest::newRow("HTTP 401") << Response::fixed(401, "{\"error\":\"nope\"}") << ""
                                  << ""
                                  << Phase::error(
                                         "This computer is signed out. Open Tolvane and sign in again.")
                                  << "";
        QTest::newRow("HTTP 500 with a message") << Response::fixed(500, "{\"error\":\"Backend down\"}") << ""
                                                 << "" << Phase::error("Backend down") << "";
    }

    void streamEventsChangeTheFields()
    {
        QFETCH(Response, response);
        QFETCH(QString, answer);
        QFETCH(QString, routeLabel);
        QFETCH(Phase, phase);
        QFETCH(QString, link);

        FixtureServer server;
        server.setResponse(response);
        Harness h;
        h.signIn(server);
        h.ask("question");

        QTRY_VERIFY(!h.session->isStreaming());
        QCOMPARE(h.session->answer(), answer);
        QCOMPARE(h.session->routeLabel(), routeLabel);
        QCOMPARE(h.session->phase(), phase);
        QCOMPARE(h.session->link().has_value(), !link.isEmpty());
        if (!link.isEmpty())
            QCOMPARE(*h.session->link(), QUrl(link));
        // Nothing is inserted without the dictation flag or the preference.
        QCOMPARE(h.closes, 0);
    }

    // The panel redraws from changed(): it must see every step of the answer, each step
    // already applied when the signal arrives.
    void everyEventIsAnnounced()
    {
        FixtureServer server;
        server.setResponse(Response::eventStream({delta("a"), delta("b"), delta("c"), done(5, "R")}, 40ms));
        Harness h;
        h.signIn(server);
        QStringList seen;
        connect(h.session.get(), &Session::changed, this, [&] { seen.append(h.session->answer()); });

        h.ask("abc");
        QTRY_VERIFY(!h.session->isStreaming());
        seen.removeDuplicates();
        QCOMPARE(seen, (QStringList{"", "a", "ab", "abc"}));
    }

    void beginClearsTheLastAnswer()
    {
        FixtureServer server;
        server.setResponse(Response::eventStream({sse("route", "{\"route\":\"R\",\"source\":\"S\"}"),
                                                  sse("link", "{\"url\":\"https://t.example/1\"}")}));
        Harness h;
        h.signIn(server);
        h.ask("go");
        QTRY_VERIFY(h.session->link().has_value());

        h.session->begin(false, false);
        QCOMPARE(h.session->answer(), QString());
        QCOMPARE(h.session->routeLabel(), QString());
        QVERIFY(!h.session->link());
        QCOMPARE(h.session->phase(), Phase::typing());
    }

    void refineAsksWithDraftAndInstruction()
    {
        FixtureServer server;
        server.setHandler([](const FixtureServer::Request& request) {
            const bool refinement = bodyOf(request).contains("adjust");
            return answerWith(refinement ? "Hi." : "Hello there, friend.");
        });
        Harness h;
        h.signIn(server);
        h.ask("greet");
        QTRY_COMPARE(h.session->answer(), QStringLiteral("Hello there, friend."));
        QTRY_VERIFY(!h.session->isStreaming());

        h.session->setAdjustText("  shorter please \n");
        h.session->refine(h.session->adjustText());
        QCOMPARE(h.session->adjustText(), QString());
        QCOMPARE(h.session->phase(), Phase::thinking());
        QCOMPARE(h.session->answer(), QString());
        QTRY_COMPARE(h.session->answer(), QStringLiteral("Hi."));

        QCOMPARE(server.requests().size(), 2);
        const QJsonObject body = bodyOf(server.requests().at(1));
        QCOMPARE(body.value("text").toString(), QStringLiteral("greet"));
        QCOMPARE(body.value("draft").toString(), QStringLiteral("Hello there, friend."));
        QCOMPARE(body.value("adjust").toString(), QStringLiteral("shorter please"));
        QCOMPARE(body.value("selection").toString(), QStringLiteral("world"));
        QVERIFY(!bodyOf(server.requests().at(0)).contains("draft"));
    }

    void refineDoesNothing_data()
    {
        QTest::addColumn<Response>("response");
        QTest::addColumn<QString>("instruction");

        QTest::newRow("blank instruction") << answerWith("Hello") << " \n ";
        QTest::newRow("no answer yet") << Response::eventStream({done(3, "R")}) << "make it shorter";
        QTest::newRow("answer is a link")
            << Response::eventStream(
                   {sse("link", "{\"url\":\"https://t.example/1\",\"message\":\"Open it\"}")})
            << "make it shorter";
    }

    void refineDoesNothing()
    {
        QFETCH(Response, response);
        QFETCH(QString, instruction);

        FixtureServer server;
        server.setResponse(response);
        Harness h;
        h.signIn(server);
        h.ask("go");
        QTRY_VERIFY(!h.session->isStreaming());
        const Phase phase = h.session->phase();
        const QString answer = h.session->answer();
        h.session->setAdjustText(instruction);

        QSignalSpy changes(h.session.get(), &Session::changed);
        h.session->refine(instruction);
        QTest::qWait(100);
        QCOMPARE(changes.count(), 0);
        QCOMPARE(h.session->phase(), phase);
        QCOMPARE(h.session->answer(), answer);
        QCOMPARE(h.session->adjustText(), instruction);
        QCOMPARE(server.requests().size(), 1);
    }

    // "Shorter" while the first answer still streams: the first stream is dropped on the
    // spot, and its later text never reaches the answer.
    void refineWhileStreamingCancelsTheFirstStream()
    {
        FixtureServer server;
        server.setHandler([](const FixtureServer::Request& request) {
            if (bodyOf(request).contains("adjust"))
                return Response::eventStream({delta("Short."), done(10, "R2")}, 20ms);
            Response slow = Response::eventStream(
                {delta("Long one"), delta(", more"), delta(", most"), done(900, "R1")}, 250ms);
            return slow;
        });
        Harness h;
        h.signIn(server);
        h.ask("explain");
        QTRY_COMPARE(h.session->answer(), QStringLiteral("Long one"));

        h.session->refine(Session::kShorter);
        QTRY_COMPARE(h.session->routeLabel(), QString::fromUtf16(u"R2 \u00B7 0.0s"));
        QCOMPARE(h.session->answer(), QStringLiteral("Short."));
        QVERIFY(server.waitForClientAborts(1));

        // Well past the first stream's timeline: nothing of it arrives late.
        QTest::qWait(900);
        QCOMPARE(h.session->answer(), QStringLiteral("Short."));
        QCOMPARE(h.session->routeLabel(), QString::fromUtf16(u"R2 \u00B7 0.0s"));
        QCOMPARE(h.session->phase(), Phase::answer());
    }

    // Whatever ends the activation or replaces its ask, the old stream changes nothing
    // afterwards: not its text, not its error, not its duration.
    void replacedStreamChangesNothing_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<QString>("answer");

        QTest::newRow("close while thinking") << "close" << Phase::idle() << "";
        QTest::newRow("begin while thinking") << "begin" << Phase::typing() << "";
        QTest::newRow("send again") << "send" << Phase::answer() << "second";
    }

    void replacedStreamChangesNothing()
    {
        QFETCH(QString, action);
        QFETCH(Phase, phase);
        QFETCH(QString, answer);

        FixtureServer server;
        server.setHandler([](const FixtureServer::Request& request) {
            if (bodyOf(request).value("text").toString() == "second")
                return answerWith("second");
            // Silence, then an answer with an error, then a server failure status would
            // be too late to matter: the client is gone.
            Response late;
            late.writes = {
                {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n", 0ms},
                {sse("error", "{\"message\":\"late error\"}"), 300ms},
                {delta("late text"), 50ms},
                {done(999, "LATE"), 50ms}};
            return late;
        });
        Harness h;
        h.signIn(server);
        h.ask("first");
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(h.session->phase(), Phase::thinking());

        if (action == "close") {
            h.session->close();
            QCOMPARE(h.closes, 1);
        } else if (action == "begin") {
            h.session->begin(false, false);
        } else {
            h.session->setRequest("second");
            h.session->send();
        }
        QVERIFY(!h.session->isStreaming() || action == "send");

        QTest::qWait(700);
        QCOMPARE(h.session->phase(), phase);
        QCOMPARE(h.session->answer(), answer);
        QVERIFY(!h.session->routeLabel().contains("LATE"));
        QCOMPARE(h.closes, action == "close" ? 1 : 0);
    }

    void transportFailureIsShown()
    {
        quint16 port;
        {
            FixtureServer gone;
            port = gone.port();
        }
        Harness h;
        h.session->setConfig(AgentConfig{QStringLiteral("http://127.0.0.1:%1").arg(port), "tok", {}});
        h.ask("hello");
        QTRY_VERIFY(h.session->phase().is(Kind::Error));
        QVERIFY(!h.session->phase().message.isEmpty());
        QVERIFY(!h.session->isStreaming());
    }

    void insertPastesIntoTheCapturedApplication()
    {
        FixtureServer server;
        server.setResponse(answerWith("Dear Bob"));
        Harness h;
        h.signIn(server);
        h.ask("write");
        QTRY_VERIFY(!h.session->isStreaming());
        h.desktop.clipboard->setText("previous");
        h.desktop.keySender->strokes.clear();

        h.session->insert();
        QCOMPARE(h.session->phase(), Phase::idle());
        QCOMPARE(h.closes, 1);
        QCOMPARE(h.desktop.workspace->activations, QList<RunningApplication>{h.app});
        QCOMPARE(h.desktop.clipboard->text(), std::optional(QStringLiteral("Dear Bob")));
        QTRY_COMPARE(h.desktop.keySender->strokes.size(), 1);
        QCOMPARE(h.desktop.keySender->strokes.first(),
                 (FakeKeySender::Stroke{KeyCode::kV, KeyFlag::kCommand}));
        QTRY_COMPARE(h.desktop.clipboard->text(), std::optional(QStringLiteral("previous")));
        // The fields stay as they were until the next activation.
        QCOMPARE(h.session->answer(), QStringLiteral("Dear Bob"));
    }

    // No keystroke can reach the application (a native Wayland window with only XTest):
    // the answer stays on the clipboard and the panel says to paste it, rather than
    // closing as if it had been inserted.
    void insertWithoutAWayToTypeLeavesTheAnswerOnTheClipboard()
    {
        FixtureServer server;
        server.setResponse(answerWith("Dear Bob"));
        Harness h;
        h.signIn(server);
        h.ask("write");
        QTRY_VERIFY(!h.session->isStreaming());
        h.desktop.clipboard->setText("previous");
        h.desktop.keySender->strokes.clear();
        h.desktop.keySender->reachable = false;

        h.session->insert();
        // A notice beside the answer, not a failure.
        QCOMPARE(h.session->phase(), Phase::answer());
        QCOMPARE(h.session->notice(), QString::fromUtf8(Session::kPasteByHand));
        QCOMPARE(h.closes, 0);
        QTest::qWait(900); // past the paste and the restore of a real insertion
        QVERIFY(h.desktop.keySender->strokes.isEmpty());
        QCOMPARE(h.desktop.clipboard->text(), std::optional(QStringLiteral("Dear Bob")));
        h.session->begin(false, false);
        QVERIFY(h.session->notice().isEmpty());
    }

    // Keys that reach the application once the desktop allows it (GNOME's dialog): the
    // insertion asks, says so in the panel meanwhile, and goes in when allowed, or waits
    // on the clipboard when not. An activation closed while the dialog shows pastes nothing.
    void insertAsksTheDesktopFirst_data()
    {
        QTest::addColumn<int>("answer"); // 1 allowed, 0 refused, -1 panel closed before the answer
        QTest::newRow("allowed") << 1;
        QTest::newRow("refused") << 0;
        QTest::newRow("closed while asking") << -1;
    }
    void insertAsksTheDesktopFirst()
    {
        QFETCH(int, answer);
        FixtureServer server;
        server.setResponse(answerWith("Dear Bob"));
        Harness h;
        h.signIn(server);
        h.ask("write");
        QTRY_VERIFY(!h.session->isStreaming());
        FakeKeySender& keys = *h.desktop.keySender;
        keys.strokes.clear();
        keys.reachable = false;
        keys.askable = true;

        h.session->insert();
        h.session->insert(); // Return pressed again while the dialog shows: one question
        QCOMPARE(keys.asks, 1);
        QCOMPARE(h.session->notice(), QString::fromUtf8(Session::kAllowTyping));
        QCOMPARE(h.session->phase(), Phase::answer());
        QCOMPARE(h.closes, 0);
        if (answer < 0)
            h.session->close();
        keys.answerAsk(answer == 1);
        QTest::qWait(300); // past the paste delay
        if (answer == 1) {
            QCOMPARE(h.closes, 1);
            QCOMPARE(keys.strokes.size(), 1);
            QCOMPARE(keys.strokes.first().keyCode, KeyCode::kV);
        } else {
            QVERIFY(keys.strokes.isEmpty());
            QCOMPARE(h.closes, answer < 0 ? 1 : 0);
            QCOMPARE(h.session->notice(), answer < 0 ? QString() : QString::fromUtf8(Session::kPasteByHand));
        }
        QCOMPARE(keys.asks, 1);
    }

    // Where no key only pastes, nothing is sent and the panel names the application's own
    // key; where the application answers the paste with a window of its own, the closed
    // panel comes back to say so.
    void insertWhereTheApplicationPastesOtherwise()
    {
        FixtureServer server;
        server.setResponse(answerWith("Dear Bob"));
        {
            Harness h(true,
                      std::make_shared<const AppKeyTable>(AppKeyTable::parse(QStringLiteral(
                          "[Notes]\nwindowClass = notes\npaste = none\npasteHint = Ctrl+Y\n"))));
            h.signIn(server);
            h.ask("write");
            QTRY_VERIFY(!h.session->isStreaming());
            h.desktop.keySender->strokes.clear();
            h.session->insert();
            QCOMPARE(h.session->phase(), Phase::answer());
            QCOMPARE(h.session->notice(), QStringLiteral("Press Ctrl+Y to paste"));
            QCOMPARE(h.closes, 0);
            QTest::qWait(900);
            QVERIFY(h.desktop.keySender->strokes.isEmpty());
            QCOMPARE(h.desktop.clipboard->text(), std::optional(QStringLiteral("Dear Bob")));
        }
        Harness h;
        h.signIn(server);
        h.ask("write");
        QTRY_VERIFY(!h.session->isStreaming());
        QSignalSpy attention(h.session.get(), &Session::attentionAfterClose);
        RunningApplication dialog = h.app;
        dialog.windowId = 0x600099;
        h.desktop.keySender->onSend = [&](quint16, quint64) { h.desktop.workspace->frontmost = dialog; };
        h.session->insert();
        QCOMPARE(h.closes, 1);
        QTRY_COMPARE(attention.count(), 1);
        QCOMPARE(h.session->phase(),
                 Phase::error(QString::fromUtf8(Session::kPasteOpenedDialog).arg("Notes")));
    }

    void insertWithoutAnswerDoesNothing()
    {
        Harness h;
        h.session->begin(false, false);
        const int clipboardWrites = h.desktop.clipboard->writes;
        QSignalSpy changes(h.session.get(), &Session::changed);

        h.session->insert();
        QTest::qWait(200);
        QCOMPARE(h.session->phase(), Phase::typing());
        QCOMPARE(h.closes, 0);
        QCOMPARE(changes.count(), 0);
        QCOMPARE(h.desktop.clipboard->writes, clipboardWrites);
        QVERIFY(h.desktop.keySender->strokes.isEmpty());
    }

    void copyKeepsThePanelOpen()
    {
        FixtureServer server;
        server.setResponse(answerWith("Copy me"));
        Harness h;
        h.signIn(server);
        h.ask("write");
        QTRY_VERIFY(!h.session->isStreaming());
        h.desktop.clipboard->setItems({ClipboardItem{{{"image/png", "PNG"}}}});

        h.session->copy();
        QCOMPARE(h.desktop.clipboard->items(), QList<ClipboardItem>{FakeClipboard::textItem("Copy me")});
        QCOMPARE(h.session->phase(), Phase::answer());
        QCOMPARE(h.closes, 0);
        QVERIFY(h.desktop.keySender->strokes.isEmpty());
    }

    void closeEndsTheActivation()
    {
        Harness h;
        h.session->begin(true, false);
        QCOMPARE(h.recognizer->tasks->size(), 1);
        h.session->close();
        QCOMPARE(h.session->phase(), Phase::idle());
        QCOMPARE(h.closes, 1);
        QVERIFY(h.recognizer->tasks->first()->cancelled || h.recognizer->tasks->first()->destroyed);
        QVERIFY(!h.session->dictation().isRecording());
    }

    void automaticInsertion_data()
    {
        QTest::addColumn<bool>("dictated");
        QTest::addColumn<bool>("preference");
        QTest::addColumn<bool>("refine");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("inserted");

        const QString warned = kWarning + " I could not read the selection.";
        QTest::newRow("dictated") << true << false << false << "Sent." << true;
        QTest::newRow("dictated, warning") << true << false << false << warned << false;
        QTest::newRow("typed") << false << false << false << "Sent." << false;
        QTest::newRow("typed, preference on") << false << true << false << "Sent." << true;
        QTest::newRow("typed, preference on, warning") << false << true << false << warned << false;
        QTest::newRow("dictated, refined") << true << false << true << "Sent." << false;
        QTest::newRow("dictated, refined, preference on") << true << true << true << "Sent." << true;
        QTest::newRow("typed, refined, preference on") << false << true << true << "Sent." << true;
    }

    void automaticInsertion()
    {
        QFETCH(bool, dictated);
        QFETCH(bool, preference);
        QFETCH(bool, refine);
        QFETCH(QString, answer);
        QFETCH(bool, inserted);

        FixtureServer server;
        server.setHandler([answer](const FixtureServer::Request& request) {
            if (bodyOf(request).contains("adjust"))
                return Response::eventStream({delta(answer), done(20, "R")}, 20ms);
            // The first answer's text comes early, its end late, so a refinement can
            // start while it streams.
            return Response::eventStream({delta(answer), done(20, "R")}, 300ms);
        });
        Preferences::setAutoInsert(preference);
        Harness h;
        h.signIn(server);
        if (dictated) {
            h.session->begin(true, false);
            h.recognizer->deliverPartial("send it");
            h.session->finishListening();
            h.recognizer->deliverFinal("send it");
            // Sent: thinking, or already answering when the first delta came quickly.
            QTRY_VERIFY(h.session->phase() == Phase::thinking() || h.session->phase() == Phase::answer());
        } else {
            h.ask("send it");
        }
        QTRY_COMPARE(h.session->answer(), answer);
        if (refine) {
            h.session->refine(Session::kShorter);
            QVERIFY(!h.session->autoInsert());
        }

        QTRY_COMPARE(h.session->routeLabel(), QString::fromUtf16(u"R \u00B7 0.0s"));
        QCOMPARE(h.closes, inserted ? 1 : 0);
        QCOMPARE(h.session->phase(), inserted ? Phase::idle() : Phase::answer());
        if (inserted) {
            QCOMPARE(h.desktop.clipboard->text(), std::optional(answer));
            QCOMPARE(h.desktop.workspace->activations, QList<RunningApplication>{h.app});
            QTRY_COMPARE(h.desktop.keySender->strokes.size(), 1);
        } else {
            QTest::qWait(200);
            QVERIFY(h.desktop.keySender->strokes.isEmpty());
            QVERIFY(h.desktop.workspace->activations.isEmpty());
        }
    }

    void dictationFillsTheRequestLive()
    {
        Harness h;
        h.session->begin(true, false);
        h.recognizer->deliverPartial("make");
        QTRY_COMPARE(h.session->request(), QStringLiteral("make"));
        h.recognizer->deliverPartial("make it");
        QTRY_COMPARE(h.session->request(), QStringLiteral("make it"));
        QCOMPARE(h.session->phase(), Phase::listening());
    }

    void slowModelLoadReachesThePanelFields()
    {
        // The recogniser is still loading its model: after the notice time the session says
        // so (and tells its view), until the model is in or the activation ends.
        Harness h;
        h.recognizer->ready = false;
        QSignalSpy changed(h.session.get(), &Session::changed);
        h.session->begin(true, false);
        QVERIFY(!h.session->loadingSpeechModel());
        QTRY_VERIFY(h.session->loadingSpeechModel());
        QVERIFY(!changed.isEmpty());
        changed.clear();
        h.recognizer->ready = true;
        QTRY_VERIFY(!h.session->loadingSpeechModel());
        QVERIFY(!changed.isEmpty());

        h.recognizer->ready = false;
        h.session->close();
        h.session->begin(true, false);
        QTRY_VERIFY(h.session->loadingSpeechModel());
        h.session->close();
        QVERIFY(!h.session->loadingSpeechModel());
    }

    void finishListening_data()
    {
        QTest::addColumn<QStringList>("partials");
        QTest::addColumn<QString>("final"); // null: no final result (the 1.2 s limit applies)
        QTest::addColumn<QString>("sent");  // empty: nothing sent, back to typing

        QTest::newRow("final transcript") << QStringList{"hel"} << "hello there"
                                          << "hello there";
        QTest::newRow("empty final keeps the partial") << QStringList{"hello"} << ""
                                                       << "hello";
        QTest::newRow("no final result") << QStringList{"hi", "hi you"} << QString() << "hi you";
        QTest::newRow("nothing heard") << QStringList{} << ""
                                       << "";
        QTest::newRow("only white space heard") << QStringList{} << " \n "
                                                << "";
        QTest::newRow("blank partial, empty final") << QStringList{" "} << ""
                                                    << "";
    }

    void finishListening()
    {
        QFETCH(QStringList, partials);
        QFETCH(QString, final);
        QFETCH(QString, sent);

        FixtureServer server;
        server.setResponse(answerWith("Done."));
        Harness h;
        h.signIn(server);
        h.session->begin(true, false);
        for (const QString& partial : partials)
            h.recognizer->deliverPartial(partial);
        if (!partials.isEmpty())
            QTRY_COMPARE(h.session->request(), partials.last());

        h.session->finishListening();
        QCOMPARE(h.session->phase(), Phase::listening()); // the transcript comes later
        if (!final.isNull())
            h.recognizer->deliverFinal(final);

        if (sent.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(h.session->phase(), Phase::typing(), 3000);
            QVERIFY(!h.session->autoInsert());
            QCOMPARE(server.connections(), 0);
            // A typed request afterwards is answered without being inserted.
            h.session->setRequest("typed instead");
            h.session->send();
            QTRY_VERIFY(!h.session->isStreaming());
            QCOMPARE(h.session->phase(), Phase::answer());
            QCOMPARE(h.closes, 0);
        } else {
            QTRY_COMPARE(server.requests().size(), 1);
            QCOMPARE(bodyOf(server.requests().first()).value("text").toString(), sent);
            QCOMPARE(h.session->request(), sent);
            // A dictated request is inserted as soon as its answer is done.
            QTRY_COMPARE(h.closes, 1);
            QCOMPARE(h.desktop.clipboard->text(), std::optional(QStringLiteral("Done.")));
        }
    }

    // Closing (or a new activation) while the recorder still waits for its final word:
    // the transcript that trickles in afterwards is neither sent nor inserted.
    void endingTheActivationDropsAPendingTranscript_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("close") << "close";
        QTest::newRow("begin") << "begin";
        QTest::newRow("session destroyed") << "destroy";
    }

    void endingTheActivationDropsAPendingTranscript()
    {
        QFETCH(QString, ending);

        FixtureServer server;
        server.setResponse(answerWith("Done."));
        Harness h;
        h.signIn(server);
        h.session->begin(true, false);
        h.recognizer->deliverPartial("delete everything");
        QTRY_COMPARE(h.session->request(), QStringLiteral("delete everything"));
        h.session->finishListening();

        // Nothing may be asked on behalf of an activation that is over, so nothing of
        // the ask (the thinking phase) shows up either.
        int asked = 0;
        Session* session = h.session.get();
        connect(session, &Session::changed, this, [&asked, session] {
            if (session->phase() == Phase::thinking())
                ++asked;
        });
        if (ending == "begin")
            h.session->begin(false, false);
        else if (ending == "close")
            h.session->close();
        else
            h.session.reset(); // takes the recogniser with it
        if (h.session)
            h.recognizer->deliverFinal("delete everything");
        QTest::qWait(1500);

        QCOMPARE(asked, 0);
        QCOMPARE(server.connections(), 0);
        QVERIFY(h.desktop.keySender->strokes.isEmpty());
        if (h.session) {
            QCOMPARE(h.session->phase(), ending == "begin" ? Phase::typing() : Phase::idle());
            QCOMPARE(h.closes, ending == "close" ? 1 : 0);
        }
    }

    void finishListeningOutsideListeningDoesNothing()
    {
        Harness h;
        h.session->begin(false, false);
        h.session->setRequest("typed");
        QSignalSpy changes(h.session.get(), &Session::changed);
        h.session->finishListening();
        QTest::qWait(50);
        QCOMPARE(changes.count(), 0);
        QCOMPARE(h.session->phase(), Phase::typing());
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"
