// SPDX-License-Identifier: MIT
// Quick actions, the request history and the per-application capture rules as the session
// applies them: the desktop through the in-memory fakes (which record every question put
// to the application), the asks on a real local HTTP server, the settings and the history
// in a private configuration folder.
#include "session/preferences.h"
#include "session/quick_actions.h"
#include "session/request_history.h"
#include "session/session.h"

#include "desktop/dictation.h"
#include "desktop/fake/fake_desktop.h"
#include "desktop/fake/fake_speech.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sse.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Phase = Session::Phase;
using Response = FixtureServer::Response;

namespace {

Response answer()
{
    return Response::eventStream(
        {sse("delta", "{\"t\":\"ok\"}"), sse("done", "{\"ms\":10,\"route\":\"R\"}")});
}

// One session on the fakes, signed in to `server`. The focused application is "Mousepad",
// with "world" selected in "hello world!".
struct Harness {
    FakeDesktop desktop;
    FakeSpeechRecognizer* recognizer = nullptr;
    std::shared_ptr<FakeElement> field = std::make_shared<FakeElement>();
    std::unique_ptr<Session> session;

    explicit Harness(const FixtureServer& server)
    {
        auto speech = std::make_unique<FakeSpeechRecognizer>();
        recognizer = speech.get();
        session = std::make_unique<Session>(
            desktop.services(),
            std::make_unique<Dictation>(std::make_unique<FakeAudioInput>(), std::move(speech)));
        session->setConfig(AgentConfig{server.origin(), QStringLiteral("tok"), std::nullopt});
        RunningApplication app;
        app.localizedName = QStringLiteral("Mousepad");
        app.windowId = 0x500001;
        desktop.workspace->frontmost = app;
        field->attributes.insert(AccessibleAttribute::kSelectedText, QStringLiteral("world"));
        field->attributes.insert(AccessibleAttribute::kValue, QStringLiteral("hello world!"));
        field->attributes.insert(AccessibleAttribute::kSelectedTextRange, TextRange{6, 5});
        desktop.accessibility->setFocused(field);
    }

    void ask(const QString& request)
    {
        session->begin(false, false);
        session->setRequest(request);
        session->send();
    }
};

QJsonObject lastAsk(const FixtureServer& server)
{
    return QJsonDocument::fromJson(server.requests().constLast().body).object();
}

QStringList kept()
{
    RequestHistory history(Preferences::historyPath());
    history.load();
    return history.requests();
}

void writeHistory(const QStringList& requests)
{
    QFile file(Preferences::historyPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(RequestHistory::encode(requests));
}

} // namespace

class TestSessionRequests : public QObject {
    Q_OBJECT

    QTemporaryDir m_configHome;

private slots:
    void initTestCase()
    {
        QVERIFY(m_configHome.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_configHome.path()));
    }

    void init()
    {
        QFile::remove(Preferences::settings()->fileName());
        QFile::remove(Preferences::historyPath());
        QDir().mkpath(QFileInfo(Preferences::historyPath()).absolutePath());
    }

    void quickActionKeys_data()
    {
        QTest::addColumn<QList<QuickAction>>("stored"); // empty: never stored, the defaults
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("reply");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("sent"); // null: nothing sent

        const QList<QuickAction> defaults = QuickActions::defaults();
        const QList<QuickAction> own{{"Polite", "Make this polite."},
                                     {"German", "Translate this into German."}};
        QTest::newRow("1 sends the first default")
            << QList<QuickAction>{} << "" << false << 0 << defaults.at(0).request;
        QTest::newRow("5 sends the fifth")
            << QList<QuickAction>{} << "" << false << 4 << defaults.at(4).request;
        QTest::newRow("a number without an action") << QList<QuickAction>{} << "" << false << 5 << QString();
        QTest::newRow("the user's own") << own << "" << false << 1 << "Translate this into German.";
        QTest::newRow("not once something is typed")
            << QList<QuickAction>{} << "fix" << false << 0 << QString();
        QTest::newRow("not in the reply panel") << QList<QuickAction>{} << "" << true << 0 << QString();
    }

    void quickActionKeys()
    {
        QFETCH(QList<QuickAction>, stored);
        QFETCH(QString, typed);
        QFETCH(bool, reply);
        QFETCH(int, index);
        QFETCH(QString, sent);

        if (!stored.isEmpty())
            QVERIFY(QuickActions::save(*Preferences::settings(), stored));
        FixtureServer server;
        server.setResponse(answer());
        Harness h(server);
        h.desktop.clipboard->setText(QStringLiteral("Are you free?"));
        h.session->begin(false, reply);
        h.session->setRequest(typed);

        QCOMPARE(h.session->sendQuickAction(index), !sent.isNull());
        if (sent.isNull()) {
            QCOMPARE(h.session->phase(), Phase::typing());
            QCOMPARE(h.session->request(), typed);
            return;
        }
        QVERIFY(server.waitForRequests(1));
        // An ordinary ask: the action's request as the text, with the selection around it.
        const QJsonObject body = lastAsk(server);
        QCOMPARE(body.value("text").toString(), sent);
        QCOMPARE(body.value("selection").toString(), QStringLiteral("world"));
        QCOMPARE(body.value("before").toString(), QStringLiteral("hello "));
        QCOMPARE(h.session->request(), sent);
        // One key away already: not kept in the history.
        QCOMPARE(kept(), QStringList{});
    }

    void upAndDownWithADraft_data()
    {
        QTest::addColumn<QString>("keys"); // U: Up, D: Down
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("moves"); // per key: 1 moved, 0 stayed

        QTest::newRow("up to the oldest") << "UUU" << QStringList{"c", "b", "a"} << "111";
        QTest::newRow("no further than the oldest") << "UUUU" << QStringList{"c", "b", "a", "a"} << "1110";
        QTest::newRow("down brings the draft back") << "UD" << QStringList{"c", "draft"} << "11";
        QTest::newRow("down from the draft goes nowhere") << "D" << QStringList{"draft"} << "0";
        QTest::newRow("there and back") << "UUDD" << QStringList{"c", "b", "c", "draft"} << "1111";
    }

    void upAndDownWithADraft()
    {
        QFETCH(QString, keys);
        QFETCH(QStringList, shown);
        QFETCH(QString, moves);

        writeHistory({"c", "b", "a"});
        FixtureServer server;
        Harness h(server);
        h.session->begin(false, false);
        h.session->setRequest(QStringLiteral("draft"));
        for (qsizetype i = 0; i < keys.size(); ++i) {
            const bool moved = keys.at(i) == u'U' ? h.session->recallOlder() : h.session->recallNewer();
            QCOMPARE(moved, moves.at(i) == u'1');
            QCOMPARE(h.session->request(), shown.at(i));
        }
    }

    void whatTheHistoryKeeps_data()
    {
        QTest::addColumn<QString>("focus"); // "", "password" or "noCapture"
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QStringList>("asks");
        QTest::addColumn<QStringList>("kept");

        QTest::newRow("newest first") << "" << true << QStringList{"a", "b"} << QStringList{"b", "a"};
        QTest::newRow("repeats folded") << "" << true << QStringList{"a", "b", "a"} << QStringList{"a", "b"};
        QTest::newRow("trimmed") << "" << true << QStringList{"  a \n"} << QStringList{"a"};
        QTest::newRow("a password field has the focus")
            << "password" << true << QStringList{"a"} << QStringList{};
        QTest::newRow("an application that gives nothing")
            << "noCapture" << true << QStringList{"a"} << QStringList{};
        QTest::newRow("history turned off") << "" << false << QStringList{"a"} << QStringList{};
    }

    void whatTheHistoryKeeps()
    {
        QFETCH(QString, focus);
        QFETCH(bool, enabled);
        QFETCH(QStringList, asks);
        QFETCH(QStringList, kept);

        Preferences::setHistoryEnabled(enabled);
        FixtureServer server;
        server.setResponse(answer());
        Harness h(server);
        if (focus == "password")
            h.field->attributes.insert(AccessibleAttribute::kSubrole,
                                       QString::fromLatin1(AccessibleAttribute::kSecureTextField));
        if (focus == "noCapture")
            Preferences::setCaptureRules({{}, {QStringLiteral("Mousepad")}});
        for (const QString& ask : asks)
            h.ask(ask);
        QCOMPARE(::kept(), kept);
        Preferences::setHistoryEnabled(true);
    }

    void neitherRepliesNorRefinementsAreKept()
    {
        FixtureServer server;
        server.setResponse(answer());
        Harness h(server);
        h.ask(QStringLiteral("typed"));
        QTRY_COMPARE(h.session->answer(), QStringLiteral("ok"));
        h.session->refine(QString::fromLatin1(Session::kShorter));
        QVERIFY(server.waitForRequests(2));
        h.desktop.clipboard->setText(QStringLiteral("Are you free?"));
        h.session->begin(false, true);
        h.session->send(); // the standard reply
        QVERIFY(server.waitForRequests(3));
        QCOMPARE(lastAsk(server).value("text").toString(), QString::fromLatin1(Session::kReplyRequest));
        QCOMPARE(kept(), QStringList{"typed"});
    }

    void dictatedRequestsAreKeptAndRecalledAfterEscape()
    {
        FixtureServer server;
        server.setResponse(answer());
        Harness h(server);
        h.session->begin(true, false);
        h.recognizer->deliverPartial(QStringLiteral("make it warmer"));
        h.session->finishListening();
        h.recognizer->deliverFinal(QStringLiteral("make it warmer"));
        QTRY_COMPARE(server.requests().size(), 1);
        h.session->close(); // Escape

        h.session->begin(false, false);
        QVERIFY(h.session->recallOlder());
        QCOMPARE(h.session->request(), QStringLiteral("make it warmer"));
    }

    void captureRules_data()
    {
        QTest::addColumn<QStringList>("noContext");
        QTest::addColumn<QStringList>("noCapture");
        QTest::addColumn<bool>("accessibleSelection"); // false: only a copy finds it
        QTest::addColumn<QStringList>("asked");        // of the focused element
        QTest::addColumn<int>("copies");               // Ctrl+C strokes
        QTest::addColumn<QJsonObject>("sent");         // selection, before, after

        const QJsonObject all{{"selection", "world"}, {"before", "hello "}, {"after", "!"}};
        const QJsonObject selectionOnly{{"selection", "world"}};
        const QStringList everything{AccessibleAttribute::kSubrole, AccessibleAttribute::kSelectedText,
                                     AccessibleAttribute::kValue, AccessibleAttribute::kSelectedTextRange};
        const QStringList selectionAsked{AccessibleAttribute::kSubrole, AccessibleAttribute::kSelectedText};

        QTest::newRow("no rules") << QStringList{} << QStringList{} << true << everything << 0 << all;
        QTest::newRow("another application's rule")
            << QStringList{"Firefox"} << QStringList{"KeePassXC"} << true << everything << 0 << all;
        QTest::newRow("no context: the selection only")
            << QStringList{"Mousepad"} << QStringList{} << true << selectionAsked << 0 << selectionOnly;
        QTest::newRow("no context, names without regard to case")
            << QStringList{" mousepad "} << QStringList{} << true << selectionAsked << 0 << selectionOnly;
        QTest::newRow("no context still copies a selection")
            << QStringList{"Mousepad"} << QStringList{} << false << selectionAsked << 1
            << QJsonObject{{"selection", "copied"}};
        QTest::newRow("no capture: nothing asked, nothing copied")
            << QStringList{} << QStringList{"Mousepad"} << false << QStringList{} << 0 << QJsonObject{};
        QTest::newRow("no capture wins over no context") << QStringList{"Mousepad"} << QStringList{"Mousepad"}
                                                         << true << QStringList{} << 0 << QJsonObject{};
    }

    void captureRules()
    {
        QFETCH(QStringList, noContext);
        QFETCH(QStringList, noCapture);
        QFETCH(bool, accessibleSelection);
        QFETCH(QStringList, asked);
        QFETCH(int, copies);
        QFETCH(QJsonObject, sent);

        Preferences::setCaptureRules({noContext, noCapture});
        FixtureServer server;
        server.setResponse(answer());
        Harness h(server);
        if (!accessibleSelection)
            h.field->attributes.insert(AccessibleAttribute::kSelectedText, QString());
        // The application answers a copy with its selection.
        h.desktop.keySender->onSend = [&h](quint16, quint64) {
            h.desktop.clipboard->setItems({FakeClipboard::textItem(QStringLiteral("copied"))});
        };
        h.ask(QStringLiteral("fix"));
        QVERIFY(server.waitForRequests(1));

        QCOMPARE(h.field->reads, asked);
        QCOMPARE(h.desktop.keySender->strokes.size(), copies);
        const QJsonObject body = lastAsk(server);
        for (const char* key : {"selection", "before", "after"})
            QCOMPARE(body.value(key), sent.value(key));
        // The application's name still goes: it is the window's, not read from its text.
        QCOMPARE(body.value("app").toString(), QStringLiteral("Mousepad"));
    }

    void oneKeySendsWithoutTheTextAround()
    {
        FixtureServer server;
        server.setResponse(answer());
        Harness h(server);
        h.session->begin(false, false);
        h.session->setRequest(QStringLiteral("fix"));
        h.session->sendWithoutContext();
        QVERIFY(server.waitForRequests(1));
        QTRY_COMPARE(h.session->answer(), QStringLiteral("ok"));
        // The refinements of that request leave it out too.
        h.session->refine(QString::fromLatin1(Session::kShorter));
        QVERIFY(server.waitForRequests(2));
        for (const FixtureServer::Request& request : server.requests()) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            QCOMPARE(body.value("selection").toString(), QStringLiteral("world"));
            QVERIFY(!body.contains("before"));
            QVERIFY(!body.contains("after"));
        }
        // The next activation sends it again.
        h.ask(QStringLiteral("again"));
        QVERIFY(server.waitForRequests(3));
        QCOMPARE(lastAsk(server).value("before").toString(), QStringLiteral("hello "));
    }
};

QTEST_GUILESS_MAIN(TestSessionRequests)
#include "test_session_requests.moc"
