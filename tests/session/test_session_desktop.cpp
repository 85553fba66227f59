// SPDX-License-Identifier: MIT
// One whole request on a real X display: the session captures a GTK editor through the
// real X11 and AT-SPI backends, a stand-in panel takes the focus, the answer streams from
// a local server, and insert() pastes it back into the editor, which is read back.
// Dictation uses the scripted recogniser (there is no microphone under Xvfb).
#include "session/session.h"

#include "desktop/dictation.h"
#include "desktop/fake/fake_speech.h"
#include "desktop/x11/x11_desktop_services.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sse.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <memory>

using namespace std::chrono_literals;
using Response = FixtureServer::Response;

namespace {

// The GTK target editor of the desktop tests, driven over its standard input.
class TargetEditor {
public:
    bool start()
    {
        m_process.setProgram(QStringLiteral("/usr/bin/python3"));
        m_process.setArguments({QStringLiteral(TOLVANE_SOURCE_DIR "/tests/desktop/target_editor.py")});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        const QJsonObject ready = readReply(15000);
        pid = ready.value("ready").toInteger();
        return pid > 0;
    }

    ~TargetEditor()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("{\"cmd\":\"quit\"}\n");
        if (!m_process.waitForFinished(2000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }

    QJsonObject command(const QJsonObject& cmd)
    {
        m_process.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + "\n");
        return readReply(5000);
    }

    qint64 pid = 0;

private:
    // Waits with the event loop turning: the editor may ask this process for the
    // clipboard's contents meanwhile.
    QJsonObject readReply(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_process.canReadLine() && clock.elapsed() < timeoutMs)
            QTest::qWait(10);
        if (!m_process.canReadLine())
            return {};
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }

    QProcess m_process;
};

} // namespace

class TestSessionDesktop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (run through desktop-session.sh)");
    }

    void typedRequestIsPastedIntoTheEditor()
    {
        FixtureServer server;
        server.setResponse(Response::eventStream(
            {sseJson("route", {{"route", "draft"}, {"source", "local"}}), sseJson("delta", {{"t", "the "}}),
             sseJson("delta", {{"t", "minutes"}}), sseJson("done", {{"ms", 420}, {"route", "draft"}})},
            60ms));

        TargetEditor editor;
        QVERIFY(editor.start());
        const QString text = QStringLiteral("Dear Bob,\nthanks for the notes.\nBest");
        editor.command({{"cmd", "set"}, {"text", text}});
        editor.command({{"cmd", "select"}, {"start", 25}, {"end", 30}}); // "notes"
        editor.command({{"cmd", "present"}});
        // The user's clipboard, owned by the editor; it must come back after the paste.
        editor.command({{"cmd", "clip_text"}, {"text", "previous clipboard"}});
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("previous clipboard"));

        DesktopServices desktop = createX11DesktopServices();
        desktop.accessibility->requestTrust(true);
        auto dictation = std::make_unique<Dictation>(std::make_unique<FakeAudioInput>(),
                                                     std::make_unique<FakeSpeechRecognizer>());
        Session session(desktop, std::move(dictation));
        session.setConfig(AgentConfig{server.origin(), QStringLiteral("tok"), std::nullopt});
        QWidget panel;
        panel.setWindowTitle(QStringLiteral("Stand-in panel"));
        panel.resize(420, 200);
        session.setOnClose([&panel] { panel.hide(); });

        session.begin(false, false);
        QCOMPARE(session.phase(), Session::Phase::typing());
        QVERIFY(session.context().app);
        QCOMPARE(session.context().app->processId, editor.pid);
        QCOMPARE(session.context().selection, std::optional(QStringLiteral("notes")));
        QCOMPARE(session.context().before, std::optional(QStringLiteral("Dear Bob,\nthanks for the ")));
        QCOMPARE(session.context().after, std::optional(QStringLiteral(".\nBest")));

        // The panel takes the focus away from the editor, as the real one does.
        panel.show();
        panel.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&panel));

        session.setRequest(QStringLiteral("name the document"));
        session.send();
        QTRY_VERIFY(!session.isStreaming());
        QCOMPARE(session.answer(), QStringLiteral("the minutes"));
        QCOMPARE(session.routeLabel(), QString::fromUtf16(u"draft \u00B7 0.4s"));

        const QJsonObject body = QJsonDocument::fromJson(server.requests().first().body).object();
        QCOMPARE(body.value("selection").toString(), QStringLiteral("notes"));
        QCOMPARE(body.value("before").toString(), QStringLiteral("Dear Bob,\nthanks for the "));
        QCOMPARE(body.value("app").toString(), session.context().app->localizedName.value_or(QString()));

        session.insert();
        QCOMPARE(session.phase(), Session::Phase::idle());
        QVERIFY(!panel.isVisible());

        const QString expected = QStringLiteral("Dear Bob,\nthanks for the the minutes.\nBest");
        QTRY_COMPARE_WITH_TIMEOUT(editor.command({{"cmd", "get"}}).value("text").toString(), expected, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QStringLiteral("previous clipboard"),
                                  3000);
        // For a look at the result: TOLVANE_SESSION_SCREENSHOT=<file.png>.
        if (const QString shot = qEnvironmentVariable("TOLVANE_SESSION_SCREENSHOT"); !shot.isEmpty())
            QGuiApplication::primaryScreen()->grabWindow(0).save(shot);
    }

    // Hold to dictate: the transcript is sent and the answer goes into the editor by
    // itself once it is done.
    void dictatedRequestIsInsertedAutomatically()
    {
        FixtureServer server;
        server.setResponse(
            Response::eventStream({sseJson("delta", {{"t", "Hello"}}), sseJson("delta", {{"t", " world"}}),
                                   sseJson("done", {{"ms", 90}, {"route", "R"}})},
                                  40ms));

        TargetEditor editor;
        QVERIFY(editor.start());
        editor.command({{"cmd", "set"}, {"text", "Greeting: "}});
        editor.command({{"cmd", "caret"}, {"at", 10}});
        editor.command({{"cmd", "present"}});

        DesktopServices desktop = createX11DesktopServices();
        desktop.accessibility->requestTrust(true);
        auto speech = std::make_unique<FakeSpeechRecognizer>();
        FakeSpeechRecognizer* recognizer = speech.get();
        Session session(desktop,
                        std::make_unique<Dictation>(std::make_unique<FakeAudioInput>(), std::move(speech)));
        session.setConfig(AgentConfig{server.origin(), QStringLiteral("tok"), std::nullopt});
        int closes = 0;
        session.setOnClose([&closes] { ++closes; });

        session.begin(true, false);
        QCOMPARE(session.phase(), Session::Phase::listening());
        QCOMPARE(session.context().app->processId, editor.pid);
        QCOMPARE(session.context().before, std::optional(QStringLiteral("Greeting: ")));
        recognizer->deliverPartial("say hello");
        QTRY_COMPARE(session.request(), QStringLiteral("say hello"));
        session.finishListening();
        recognizer->deliverFinal("say hello world");

        QTRY_COMPARE(closes, 1);
        QCOMPARE(session.answer(), QStringLiteral("Hello world"));
        QTRY_COMPARE_WITH_TIMEOUT(editor.command({{"cmd", "get"}}).value("text").toString(),
                                  QStringLiteral("Greeting: Hello world"), 5000);
        const QJsonObject body = QJsonDocument::fromJson(server.requests().first().body).object();
        QCOMPARE(body.value("text").toString(), QStringLiteral("say hello world"));
    }
};

QTEST_MAIN(TestSessionDesktop)
#include "test_session_desktop.moc"
