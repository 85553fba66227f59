// SPDX-License-Identifier: MIT
#include "windows/home_model.h"
#include "windows/home_view.h"

#include "desktop/fake/fake_desktop.h"
#include "desktop/fake/fake_speech_model_store.h"
#include "session/preferences.h"
#include "tests/support/fixture_server.h"
#include "tests/support/shell_test_env.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

using namespace std::chrono_literals;
using Response = FixtureServer::Response;

namespace {

QByteArray meBody(const QString& email, const QString& plan)
{
    return QJsonDocument(
               QJsonObject{{"user", QJsonObject{{"email", email}, {"plan", plan}, {"role", "user"}}}})
        .toJson(QJsonDocument::Compact);
}

// A fixed voice probe answering later, as the real one does.
HomeModel::Desktop desktop(std::shared_ptr<FakeAccessibility> accessibility, bool microphone, bool speech)
{
    return {accessibility, [microphone, speech](std::function<void(Dictation::Permissions)> done) {
                QMetaObject::invokeMethod(
                    qApp, [done, microphone, speech] { done({microphone, speech, {}}); },
                    Qt::QueuedConnection);
            }};
}

HomeModel::Desktop desktop()
{
    return desktop(std::make_shared<FakeAccessibility>(), true, true);
}

HomeModel::Desktop speechDesktop(std::shared_ptr<FakeSpeechModelStore> store, bool whisperInstalled = true)
{
    HomeModel::Desktop d = desktop();
    d.speechModels = std::move(store);
    d.whisperInstalled = whisperInstalled;
    return d;
}

} // namespace

class TestHomeModel : public QObject {
    Q_OBJECT
private slots:
    void init() { ShellTestEnv::removeConfig(); }

    void withoutConfiguration()
    {
        FixtureServer server;
        HomeModel model(desktop());
        QVERIFY(!model.config());
        QCOMPARE(model.server(), QStringLiteral("Checking…"));
        model.refresh();
        QCOMPARE(model.server(), QStringLiteral("Not signed in"));
        QVERIFY(!model.serverOK());
        QVERIFY(!model.account());

        const auto d = HomeView::display(model, HotKeyCombination{});
        QCOMPARE(d.rows[0].title, QStringLiteral("Account"));
        QCOMPARE(d.rows[0].detail, QStringLiteral("Not signed in"));
        QCOMPARE(d.rows[0].actionTitle, QStringLiteral("Sign in…"));
        QVERIFY(!d.addPhoneEnabled);
        QVERIFY(!d.signOutShown);

        // "Ask" does nothing without a configuration.
        model.setTestInput("hello");
        model.runTest();
        QVERIFY(!model.testing());
        QTest::qWait(100);
        QCOMPARE(server.requests().size(), 0);
    }

    void accountCheck_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");
        QTest::newRow("pro") << 200 << meBody("ana@example.com", "pro") << true
                             << QString::fromUtf8("ana@example.com · Pro");
        // The plan the server names, not a fixed one.
        QTest::newRow("free plan") << 200 << meBody("ana@example.com", "free") << true
                                   << QString::fromUtf8("ana@example.com · Free");
        QTest::newRow("plan already capitalised") << 200 << meBody("ana@example.com", "Team") << true
                                                  << QString::fromUtf8("ana@example.com · Team");
        QTest::newRow("no plan") << 200 << meBody("ana@example.com", "") << true << "ana@example.com";
        QTest::newRow("unauthorized") << 401 << QByteArray(R"({"error":"unauthorized"})") << false
                                      << "Signed out on the server. Sign in again.";
        QTest::newRow("unauthorized inside") << 401 << QByteArray(R"({"error":"token unauthorized here"})")
                                             << false << "Signed out on the server. Sign in again.";
        QTest::newRow("capital initial does not match")
            << 401 << QByteArray(R"({"error":"Unauthorized"})") << false << "Unreachable (Unauthorized)";
        QTest::newRow("server error")
            << 500 << QByteArray("<html>oops</html>") << false << "Unreachable (Server returned HTTP 500)";
    }
    void accountCheck()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        FixtureServer server;
        server.setResponse(Response::fixed(status, body));
        ShellTestEnv::writeConfig({server.origin(), "tok-1", QStringLiteral("ana@example.com")});

        HomeModel model(desktop());
        QSignalSpy changed(&model, &HomeModel::changed);
        model.refresh();
        QTRY_COMPARE(model.server(), text);
        QCOMPARE(model.serverOK(), ok);
        QCOMPARE(model.account().has_value(), ok);
        QVERIFY(changed.count() > 0);

        QVERIFY(server.waitForRequests(1));
        const auto req = server.requests().first();
        QCOMPARE(req.method, QByteArray("GET"));
        QCOMPARE(req.path, QByteArray("/v1/me"));
        QCOMPARE(req.header("Authorization"), QByteArray("Bearer tok-1"));

        const auto d = HomeView::display(model, HotKeyCombination{});
        QCOMPARE(d.rows[0].ok, ok);
        QCOMPARE(d.rows[0].actionTitle, ok ? QString() : QStringLiteral("Sign in…"));
        QVERIFY(d.addPhoneEnabled);
        QVERIFY(d.signOutShown);
    }

    void unreachableServer()
    {
        // Nothing listens on port 1.
        ShellTestEnv::writeConfig({"http://127.0.0.1:1", "tok", std::nullopt});
        HomeModel model(desktop());
        model.refresh();
        QTRY_VERIFY(model.server().startsWith("Unreachable ("));
        QVERIFY(model.server().endsWith(")"));
        QVERIFY(model.server().size() > QString("Unreachable ()").size());
        QVERIFY(!model.serverOK());
    }

    void previousTextStaysWhileChecking()
    {
        FixtureServer server;
        std::atomic<int> calls{0};
        server.setHandler([&](const FixtureServer::Request&) {
            const int n = ++calls;
            Response r = Response::fixed(200, meBody("ana@example.com", n == 1 ? "pro" : "team"));
            if (n == 2)
                r.writes.first().delay = 600ms;
            return r;
        });
        ShellTestEnv::writeConfig({server.origin(), "tok", std::nullopt});
        HomeModel model(desktop());
        model.refresh();
        QTRY_COMPARE(model.server(), QString::fromUtf8("ana@example.com · Pro"));
        model.refresh();
        QVERIFY(server.waitForRequests(2));
        QTest::qWait(200);
        QCOMPARE(model.server(), QString::fromUtf8("ana@example.com · Pro"));
        QVERIFY(model.serverOK());
        QTRY_COMPARE(model.server(), QString::fromUtf8("ana@example.com · Team"));
    }

    void lastCheckToFinishWins()
    {
        FixtureServer server;
        std::atomic<int> calls{0};
        server.setHandler([&](const FixtureServer::Request&) {
            const int n = ++calls;
            // The first check answers last, and with a failure.
            if (n == 1) {
                Response r = Response::fixed(401, R"({"error":"unauthorized"})");
                r.writes.first().delay = 700ms;
                return r;
            }
            return Response::fixed(200, meBody("ana@example.com", "pro"));
        });
        ShellTestEnv::writeConfig({server.origin(), "tok", std::nullopt});
        HomeModel model(desktop());
        model.refresh();
        QVERIFY(server.waitForRequests(1));
        model.refresh();
        QTRY_COMPARE(model.server(), QString::fromUtf8("ana@example.com · Pro"));
        QTRY_COMPARE_WITH_TIMEOUT(model.server(), QStringLiteral("Signed out on the server. Sign in again."),
                                  3000);
        QVERIFY(!model.serverOK());
        QVERIFY(!model.account());
    }

    void checkOfAFormerAccountIsDropped()
    {
        FixtureServer server;
        server.setHandler([&](const FixtureServer::Request&) {
            Response r = Response::fixed(200, meBody("ana@example.com", "pro"));
            r.writes.first().delay = 500ms;
            return r;
        });
        ShellTestEnv::writeConfig({server.origin(), "tok", std::nullopt});
        HomeModel model(desktop());
        model.refresh();
        QVERIFY(server.waitForRequests(1));
        // Signed out (by another program) while the check still runs.
        ShellTestEnv::removeConfig();
        model.refresh();
        QCOMPARE(model.server(), QStringLiteral("Not signed in"));
        QTest::qWait(1000);
        QCOMPARE(model.server(), QStringLiteral("Not signed in"));
        QVERIFY(!model.serverOK());
        QVERIFY(!model.account());
    }

    void permissionsRows_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<bool>("speech");
        QTest::newRow("all") << true << true << true;
        QTest::newRow("speech denied") << true << true << false;
        QTest::newRow("no microphone") << false << false << true;
    }
    void permissionsRows()
    {
        QFETCH(bool, trusted);
        QFETCH(bool, microphone);
        QFETCH(bool, speech);
        auto accessibility = std::make_shared<FakeAccessibility>();
        accessibility->trusted = trusted;
        HomeModel model(desktop(accessibility, microphone, speech));
        model.refresh();
        QTRY_COMPARE(model.microphone(), microphone);
        QTRY_COMPARE(model.speech(), speech);
        QCOMPARE(model.accessibility(), trusted);

        const auto d = HomeView::display(model, HotKeyCombination{});
        QCOMPARE(d.rows[2].ok, trusted);
        QCOMPARE(d.rows[2].detail,
                 trusted ? QStringLiteral("Can read your selection and paste")
                         : QStringLiteral("Needed to read selected text and paste the answer"));
        QCOMPARE(d.rows[2].actionTitle, trusted ? QString() : QStringLiteral("Grant…"));
        const bool voice = microphone && speech;
        QCOMPARE(d.rows[3].ok, voice);
        QCOMPARE(d.rows[3].detail,
                 voice ? QStringLiteral("Hold Alt+Space and speak")
                       : QStringLiteral("Needed for voice requests"));
        QCOMPARE(d.rows[3].actionTitle, voice ? QString() : QStringLiteral("Allow…"));
    }

    void voiceRowNamesTheRecognizer()
    {
        HomeModel::Desktop d{
            std::make_shared<FakeAccessibility>(), [](std::function<void(Dictation::Permissions)> done) {
                QMetaObject::invokeMethod(
                    qApp, [done] { done({true, true, QStringLiteral("PocketSphinx, en-us model")}); },
                    Qt::QueuedConnection);
            }};
        HomeModel model(d);
        model.refresh();
        QTRY_COMPARE(model.recognizer(), QStringLiteral("PocketSphinx, en-us model"));
        QCOMPARE(HomeView::display(model, HotKeyCombination{}).rows[3].detail,
                 QStringLiteral("Hold Alt+Space and speak (PocketSphinx, en-us model)"));
    }

    void grantAndAllow()
    {
        auto accessibility = std::make_shared<FakeAccessibility>();
        accessibility->trusted = false;
        accessibility->grantOnPrompt = true;
        int probes = 0;
        // Shared with the queued answers: the last one may run after this test has returned.
        auto mic = std::make_shared<bool>(false);
        HomeModel::Desktop d{accessibility, [&probes, mic](std::function<void(Dictation::Permissions)> done) {
                                 ++probes;
                                 QMetaObject::invokeMethod(
                                     qApp, [done, mic] { done({*mic, true, {}}); }, Qt::QueuedConnection);
                             }};
        HomeModel model(d);
        model.grantAccessibility();
        QCOMPARE(accessibility->trustRequests, QList<bool>{true});
        QCOMPARE(accessibility->settingsOpened, 1);
        // The row follows at the next refresh, not before.
        QVERIFY(!model.accessibility());
        model.refresh();
        QVERIFY(model.accessibility());

        QTRY_COMPARE(probes, 2); // at creation and at refresh
        *mic = true;
        model.allowVoice();
        // The probe, then the refresh's own probe.
        QTRY_COMPARE(probes, 4);
        QTRY_VERIFY(model.microphone() && model.speech());
    }

    void hotKeyRow()
    {
        HomeModel model(desktop());
        auto d = HomeView::display(model, HotKeyCombination{});
        QCOMPARE(d.rows[1].title, QStringLiteral("Hotkey Alt+Space"));
        QCOMPARE(d.rows[1].detail, QString::fromUtf8("Tap to type · hold to talk"));
        QVERIFY(d.rows[1].ok);
        QSignalSpy changed(&model, &HomeModel::changed);
        model.setHotKeyOK(false);
        QCOMPARE(changed.count(), 1);
        d = HomeView::display(model, HotKeyCombination{});
        QVERIFY(!d.rows[1].ok);
        QCOMPARE(d.rows[1].detail,
                 QString::fromUtf8("Taken by another app — quit it or change the shortcut"));
        // Another combination renames the row, the panel button and the hint.
        const HotKeyCombination ctrlAltK{0x28, HotKeyPlatform::kControlKey | HotKeyPlatform::kOptionKey};
        d = HomeView::display(model, ctrlAltK);
        QCOMPARE(d.rows[1].title, QStringLiteral("Hotkey Ctrl+Alt+K"));
        QCOMPARE(d.panelButtonTitle, QStringLiteral("Open AI panel (Ctrl+Alt+K)"));
        QVERIFY(d.hint.contains("press Ctrl+Alt+K, type"));
        QVERIFY(d.hint.contains("Press Ctrl+Alt+Shift+K, then \u23CE"));
    }

    // The "Try it" output for a stream, event by event.
    void testOutput_data()
    {
        QTest::addColumn<QList<QByteArray>>("events");
        QTest::addColumn<QString>("output");
        QTest::newRow("hello")
            << QList<QByteArray>{"event: route\ndata: {\"route\":\"R\",\"source\":\"S\"}\n",
                                 "event: delta\ndata: {\"t\":\"Hel\"}\n", "data: {\"t\":\"lo\"}\n",
                                 "event: done\ndata: {\"ms\":1234,\"route\":\"R\"}\n"}
            << QString::fromUtf8("Hello\n\n— R · 1.2s");
        QTest::newRow("reset") << QList<QByteArray>{"event: delta\ndata: {\"t\":\"draft\"}\n",
                                                    "event: reset\ndata: {}\n",
                                                    "event: delta\ndata: {\"t\":\"final\"}\n"}
                               << "final";
        QTest::newRow("link replaces")
            << QList<QByteArray>{"event: delta\ndata: {\"t\":\"x\"}\n",
                                 "event: link\ndata: {\"url\":\"https://a.example/j\","
                                 "\"message\":\"Follow here\"}\n"}
            << "Follow here";
        QTest::newRow("error event") << QList<QByteArray>{"event: delta\ndata: {\"t\":\"x\"}\n",
                                                          "event: error\ndata: {\"message\":\"boom\"}\n"}
                                     << QString::fromUtf8("⚠️ boom");
        QTest::newRow("rounding") << QList<QByteArray>{"event: done\ndata: {\"ms\":49,\"route\":\"fast\"}\n"}
                                  << QString::fromUtf8("\n\n— fast · 0.0s");
    }
    void testOutput()
    {
        QFETCH(QList<QByteArray>, events);
        QFETCH(QString, output);
        FixtureServer server;
        server.setResponse(Response::eventStream(events, 20ms));
        ShellTestEnv::writeConfig({server.origin(), "tok", std::nullopt});
        HomeModel model(desktop());
        model.setTestInput("make it nice");
        model.runTest();
        QVERIFY(model.testing());
        QVERIFY(model.testOutput().isEmpty());
        QTRY_VERIFY(!model.testing());
        QCOMPARE(model.testOutput(), output);
    }

    void testRequestIsSentAsTyped()
    {
        FixtureServer server;
        server.setResponse(Response::eventStream({"event: delta\ndata: {\"t\":\"ok\"}\n"}));
        ShellTestEnv::writeConfig({server.origin(), "tok-9", std::nullopt});
        HomeModel model(desktop());
        // Spaces only: sent as the text, unchanged.
        model.setTestInput("   ");
        QVERIFY(HomeView::display(model, {}).askEnabled);
        model.runTest();
        QTRY_VERIFY(!model.testing());
        QVERIFY(server.waitForRequests(1));
        const auto req = server.requests().first();
        QCOMPARE(req.path, QByteArray("/v1/ask"));
        QCOMPARE(req.header("Authorization"), QByteArray("Bearer tok-9"));
        const QJsonObject body = QJsonDocument::fromJson(req.body).object();
        QCOMPARE(body.value("text").toString(), QStringLiteral("   "));
        QCOMPARE(body.value("app").toString(), QStringLiteral("Tolvane"));
        QCOMPARE(body.value("device").toString(), QStringLiteral("mac"));
        for (const char* absent : {"selection", "before", "after", "copied", "draft", "adjust"})
            QVERIFY2(!body.contains(absent), absent);

        model.setTestInput("");
        QVERIFY(!HomeView::display(model, {}).askEnabled);
        model.runTest();
        QTest::qWait(100);
        QCOMPARE(server.requests().size(), 1);
    }

    void streamFailureAndBusyButton()
    {
        FixtureServer server;
        Response slow = Response::fixed(500, R"({"error":"model overloaded"})");
        slow.writes.first().delay = 300ms;
        server.setResponse(slow);
        ShellTestEnv::writeConfig({server.origin(), "tok", std::nullopt});
        HomeModel model(desktop());
        model.setTestInput("hi");
        model.runTest();
        auto d = HomeView::display(model, {});
        QCOMPARE(d.askTitle, QString::fromUtf8("…"));
        QVERIFY(!d.askEnabled);
        // A second run while one streams is ignored rather than mixed into the output.
        model.runTest();
        QTRY_VERIFY(!model.testing());
        QCOMPARE(model.testOutput(), QString::fromUtf8("⚠️ model overloaded"));
        QCOMPARE(server.requests().size(), 1);
        d = HomeView::display(model, {});
        QCOMPARE(d.askTitle, QStringLiteral("Ask"));
        QVERIFY(d.askEnabled);
        QVERIFY(d.outputShown);
    }

    // The widget follows the model: rows, buttons, output.
    void viewRedrawsOnChange()
    {
        FixtureServer server;
        server.setResponse(Response::fixed(200, meBody("ana@example.com", "pro")));
        HomeModel model(desktop());
        int signIns = 0;
        HomeView view(&model, {.onSignIn = [&] { ++signIns; }});
        view.show();
        auto* detail = view.findChild<QLabel*>("accountDetail");
        auto* signIn = view.findChild<QPushButton*>("accountAction");
        auto* signOut = view.findChild<QPushButton*>("signOut");
        auto* addPhone = view.findChild<QPushButton*>("addPhone");
        QVERIFY(detail && signIn && signOut && addPhone);
        QTRY_COMPARE(detail->text(), QStringLiteral("Not signed in"));
        QVERIFY(signIn->isVisible());
        QVERIFY(!signOut->isVisible());
        QVERIFY(!addPhone->isEnabled());
        signIn->click();
        QCOMPARE(signIns, 1);

        ShellTestEnv::writeConfig({server.origin(), "tok", std::nullopt});
        model.refresh();
        QTRY_COMPARE(detail->text(), QString::fromUtf8("ana@example.com · Pro"));
        QVERIFY(!signIn->isVisible());
        QVERIFY(signOut->isVisible());
        QVERIFY(addPhone->isEnabled());
        QVERIFY(view.width() >= HomeView::kWidth);
        // No button of the action row is squeezed below what its label needs.
        for (const char* name : {"openPanel", "addPhone", "webSettings", "signOut", "quit"}) {
            auto* b = view.findChild<QPushButton*>(name);
            QVERIFY2(b->width() >= b->sizeHint().width(), name);
        }

        auto* field = view.findChild<QLineEdit*>("testInput");
        QVERIFY(field);
        QTest::keyClicks(field, "hi");
        QCOMPARE(model.testInput(), QStringLiteral("hi"));
    }

    // One width whatever the account's state: a fresh window signed out, one signed in,
    // and each after the other state.
    void homeKeepsOneWidth()
    {
        FixtureServer server;
        server.setResponse(Response::fixed(200, meBody("ana@example.com", "pro")));
        auto widthOf = [](HomeView& view) {
            QCoreApplication::processEvents();
            return view.width();
        };
        QList<int> widths;
        {
            HomeModel model(desktop(std::make_shared<FakeAccessibility>(), false, false));
            model.setHotKeyOK(false);
            HomeView view(&model, {});
            view.show();
            QTRY_VERIFY(model.server() == QStringLiteral("Not signed in"));
            widths << widthOf(view);
            ShellTestEnv::writeConfig({server.origin(), "tok", std::nullopt});
            model.refresh();
            QTRY_VERIFY(model.serverOK());
            widths << widthOf(view);
        }
        {
            HomeModel model(desktop());
            HomeView view(&model, {});
            view.show();
            QTRY_VERIFY(model.serverOK());
            widths << widthOf(view);
            ShellTestEnv::removeConfig();
            model.refresh();
            QTRY_VERIFY(!model.config());
            widths << widthOf(view);
        }
        for (int w : widths)
            QCOMPARE(w, widths.first());
        QVERIFY(widths.first() >= HomeView::kWidth);
    }

    void autoInsertSwitch()
    {
        Preferences::setAutoInsert(false);
        HomeModel model(desktop());
        HomeView view(&model, {});
        view.show();
        auto* toggle = view.findChild<QAbstractButton*>("autoInsert");
        QVERIFY(toggle);
        QVERIFY(!toggle->isChecked());
        QSignalSpy posted(Preferences::instance(), &Preferences::didChange);
        toggle->click();
        QVERIFY(Preferences::autoInsert());
        QCOMPARE(posted.count(), 1);
        // A change made elsewhere (panel, menu) is shown, and not written back again.
        Preferences::setAutoInsert(false);
        QCOMPARE(posted.count(), 2);
        QVERIFY(!toggle->isChecked());
        QVERIFY(!Preferences::autoInsert());
    }

    // The dictation section through a download: offered with sizes, progress in bytes and
    // percent, and Whisper answers once the model is there.
    void speechModelDownload()
    {
        Preferences::setSpeechSettings(SpeechSettings{});
        auto store = std::make_shared<FakeSpeechModelStore>();
        HomeModel model(speechDesktop(store));
        HomeView::Speech s = HomeView::speech(model);
        QCOMPARE(s.engine, QString("Until a model is present, PocketSphinx answers."));
        QCOMPARE(s.models,
                 (QStringList{"Whisper tiny \u00B7 155 MB", "Whisper base \u00B7 295 MB",
                              "Whisper small \u00B7 971 MB"}));
        QCOMPARE(s.modelIndex, 0); // tiny unless chosen otherwise
        QCOMPARE(s.actionTitle, QString("Download"));
        QVERIFY(!s.progressShown);

        model.downloadSpeechModel();
        QCOMPARE(store->requested, QStringList{"openai/whisper-tiny"});
        store->progressTo(77717212, 155434424);
        s = HomeView::speech(model);
        QCOMPARE(s.actionTitle, QString("Cancel"));
        QVERIFY(s.progressShown);
        QVERIFY(!s.modelsEnabled);
        QCOMPARE(s.percent, 50);
        QCOMPARE(s.progressText, QString("77.7 MB of 155.4 MB (50 %)"));
        model.downloadSpeechModel(); // one at a time
        QCOMPARE(store->requested.size(), 1);

        store->finish("/cache/models--openai--whisper-tiny/snapshots/abc");
        s = HomeView::speech(model);
        QCOMPARE(s.engine, QString("Whisper tiny answers."));
        QCOMPARE(s.actionTitle, QString());
        QVERIFY(!s.progressShown);
        QCOMPARE(s.models[0], QString("Whisper tiny \u00B7 155 MB \u00B7 on this computer"));
        QCOMPARE(model.speechChoice().whisperFolder,
                 std::optional<QString>("/cache/models--openai--whisper-tiny/snapshots/abc"));
    }

    void speechDownloadFailureAndCancel()
    {
        Preferences::setSpeechSettings(SpeechSettings{});
        auto store = std::make_shared<FakeSpeechModelStore>();
        HomeModel model(speechDesktop(store));
        model.downloadSpeechModel();
        store->fail(
            "No connection to huggingface.co (Host huggingface.co not found). Check the network and try "
            "again.");
        HomeView::Speech s = HomeView::speech(model);
        QVERIFY(s.error.startsWith("No connection to huggingface.co"));
        QCOMPARE(s.actionTitle, QString("Download"));
        QCOMPARE(s.engine, QString("Until a model is present, PocketSphinx answers."));

        model.downloadSpeechModel();
        QCOMPARE(HomeView::speech(model).error, QString()); // a new start clears the old failure
        model.cancelSpeechDownload();
        QCOMPARE(store->downloading(), QString());
        s = HomeView::speech(model);
        QCOMPARE(s.actionTitle, QString("Download"));
        QVERIFY(!s.progressShown);
        QCOMPARE(s.error, QString());
    }

    // Model, folder and language live in the settings file and reach a new model.
    void speechSettingsAreKept()
    {
        Preferences::setSpeechSettings(SpeechSettings{});
        auto store = std::make_shared<FakeSpeechModelStore>();
        QTemporaryDir folder;
        for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"}) {
            QFile f(folder.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        {
            HomeModel model(speechDesktop(store));
            model.chooseSpeechModel("openai/whisper-tiny");
            model.setSpeechLanguage("auto");
            model.chooseSpeechFolder(folder.path());
            const HomeView::Speech s = HomeView::speech(model);
            QCOMPARE(s.modelIndex, -1);
            QCOMPARE(s.actionTitle, QString()); // nothing to download for a folder of one's own
            QCOMPARE(s.folder, "Model folder: " + folder.path());
            QCOMPARE(s.folderActionTitle, QString("Use downloaded models"));
            QCOMPARE(s.languages[s.languageIndex], QString("Detect the language"));
            QCOMPARE(s.engine, "Whisper answers, with the model in " + folder.path() + ".");
        }
        const SpeechSettings stored = Preferences::speechSettings();
        QCOMPARE(stored.model, QString("openai/whisper-tiny"));
        QCOMPARE(stored.folder, folder.path());
        QCOMPARE(stored.language, QString("auto"));
        HomeModel again(speechDesktop(store));
        QCOMPARE(again.speechSettings(), stored);
        again.chooseSpeechFolder(QString());
        QCOMPARE(HomeView::speech(again).modelIndex, 0);
        QCOMPARE(HomeView::speech(again).actionTitle, QString("Download"));
    }

    void speechWithoutTheWhisperBackend()
    {
        Preferences::setSpeechSettings(SpeechSettings{});
        auto store = std::make_shared<FakeSpeechModelStore>();
        store->present.insert("openai/whisper-tiny", "/cache/tiny");
        HomeModel model(speechDesktop(store, false));
        QCOMPARE(HomeView::speech(model).engine,
                 QString("Whisper is not installed on this computer: PocketSphinx answers."));
        QCOMPARE(model.speechChoice().whisperFolder, std::nullopt);
    }

    // The widgets follow the model: the combo boxes choose, the button downloads.
    void speechWidgets()
    {
        Preferences::setSpeechSettings(SpeechSettings{});
        auto store = std::make_shared<FakeSpeechModelStore>();
        HomeModel model(speechDesktop(store));
        HomeView view(&model, {});
        view.show();
        auto* models = view.findChild<QComboBox*>("speechModel");
        auto* language = view.findChild<QComboBox*>("speechLanguage");
        auto* action = view.findChild<QPushButton*>("speechAction");
        QVERIFY(models && language && action);
        QCOMPARE(models->count(), 3);
        emit models->activated(2);
        QCOMPARE(Preferences::speechSettings().model, QString("openai/whisper-small"));
        emit language->activated(2);
        QCOMPARE(Preferences::speechSettings().language, QString("de"));
        action->click();
        QCOMPARE(store->requested, QStringList{"openai/whisper-small"});
        QCOMPARE(action->text(), QString("Cancel"));
        action->click();
        QCOMPARE(store->downloading(), QString());
    }
};

SHELL_TEST_MAIN(TestHomeModel)
#include "test_home_model.moc"
