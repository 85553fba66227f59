// SPDX-License-Identifier: MIT
// Which recogniser answers a hold: the engine choice from the settings and the models
// present, and the recogniser that follows the choice from one hold to the next.
#include "desktop/fake/fake_speech.h"
#include "desktop/fake/fake_speech_model_store.h"
#include "desktop/speech/speech_dictation.h"
#include "desktop/speech_model_store.h"
#include "desktop/switching_recognizer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A folder with what a Whisper model folder holds.
void fillModelFolder(const QString& folder)
{
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"}) {
        QFile f(folder + QLatin1Char('/') + QLatin1String(name));
        if (f.open(QIODevice::WriteOnly))
            f.write("{}");
    }
}

} // namespace

class TestSpeechChoice : public QObject {
    Q_OBJECT

private slots:
    void choosesTheEngine_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("folder");  // "good", "empty folder" or none
        QTest::addColumn<QString>("present"); // the model the store has, if any
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expectedFolder"); // "user", "store" or none
        QTest::addColumn<QString>("expectedLanguage");
        QTest::addColumn<QString>("detail");
        const QString base = "openai/whisper-base";
        QTest::newRow("no model yet") << true << "" << "" << "en" << "" << "en"
                                      << "Until a model is present, PocketSphinx answers.";
        QTest::newRow("downloaded model") << true << "" << base << "auto" << "store" << "auto"
                                          << "Whisper base answers.";
        QTest::newRow("another model meanwhile")
            << true << "" << "openai/whisper-small" << "en" << "store" << "en"
            << "Whisper small answers until Whisper base is on this computer.";
        QTest::newRow("the user's folder wins") << true << "good" << base << "de" << "user" << "de"
                                                << "Whisper answers, with the model in";
        QTest::newRow("a folder without a model") << true << "empty folder" << base << "en" << "" << "en"
                                                  << "has no config.json: PocketSphinx answers.";
        QTest::newRow("no backend") << false << "good" << base << "en" << "" << "en"
                                    << "Whisper is not installed on this computer: PocketSphinx answers.";
        QTest::newRow("no language set") << true << "" << base << "" << "store" << "en" << "answers.";
    }
    void choosesTheEngine()
    {
        QFETCH(bool, installed);
        QFETCH(QString, folder);
        QFETCH(QString, present);
        QFETCH(QString, language);
        QFETCH(QString, expectedFolder);
        QFETCH(QString, expectedLanguage);
        QFETCH(QString, detail);
        QTemporaryDir user;
        if (folder == "good")
            fillModelFolder(user.path());
        FakeSpeechModelStore store;
        if (!present.isEmpty())
            store.present.insert(present, "/cache/models--" + present.mid(7) + "/snapshots/abc");
        SpeechSettings settings;
        settings.model = "openai/whisper-base";
        settings.folder = folder.isEmpty() ? QString() : user.path();
        settings.language = language;

        const SpeechEngineChoice choice = chooseSpeechEngine(settings, &store, installed);
        if (expectedFolder == "user") {
            QCOMPARE(choice.whisperFolder, std::optional<QString>(user.path())); // as it is, not copied
            QCOMPARE(choice.source, user.path());
        } else if (expectedFolder == "store") {
            QCOMPARE(choice.whisperFolder,
                     std::optional<QString>("/cache/models--" + present.mid(7) + "/snapshots/abc"));
            QCOMPARE(choice.source, present);
        } else {
            QCOMPARE(choice.whisperFolder, std::nullopt);
        }
        QCOMPARE(choice.language, expectedLanguage);
        QVERIFY2(choice.detail.contains(detail), qPrintable(choice.detail));
        QVERIFY(store.requested.isEmpty());
    }

    // The recogniser follows the choice between holds and is made once per choice; a
    // recording that runs across a switch keeps its own recogniser until its task ends.
    void followsTheChoiceBetweenHolds()
    {
        QString key = "pocketsphinx";
        int made = 0;
        std::weak_ptr<FakeSpeechRecognizer> first;
        SwitchingRecognizer switching([&]() -> SwitchingRecognizer::Choice {
            return {key, "engine " + key, [&]() -> std::shared_ptr<SpeechRecognizer> {
                        ++made;
                        auto r = std::make_shared<FakeSpeechRecognizer>();
                        if (first.expired() && made == 1)
                            first = r;
                        return r;
                    }};
        });
        QCOMPARE(switching.description(), QString("engine pocketsphinx"));
        QCOMPARE(made, 0); // nothing loaded until a hold asks
        QVERIFY(switching.isAvailable());
        auto task =
            switching.recognitionTask(std::make_shared<SpeechRecognitionRequest>(), [](auto, auto) {});
        QVERIFY(task);
        QCOMPARE(made, 1);
        const auto tasks = first.lock()->tasks;

        key = "whisper\n/models/base\nen";
        QVERIFY(switching.isAvailable());
        QCOMPARE(made, 2);
        QVERIFY(!first.expired()); // the running task still holds it
        task->cancel();
        QVERIFY(tasks->first()->cancelled);
        task.reset();
        QVERIFY(first.expired());

        auto next =
            switching.recognitionTask(std::make_shared<SpeechRecognitionRequest>(), [](auto, auto) {});
        QVERIFY(next);
        QCOMPARE(made, 2); // same choice: the same recogniser
    }

    // The application's recogniser: PocketSphinx until the chosen model is present, then
    // Whisper over the store's folder with the language set, made again when it changes;
    // a Whisper that cannot load leaves PocketSphinx answering.
    void applicationRecognizerFollowsStoreAndSettings()
    {
        auto store = std::make_shared<FakeSpeechModelStore>();
        SpeechSettings settings;
        settings.model = "openai/whisper-base";
        QStringList made; // folder|language of every Whisper made
        bool whisperLoads = true;
        SpeechEngines engines;
        engines.settings = [&settings] { return settings; };
        engines.store = store;
        engines.whisperInstalled = true;
        engines.whisper = [&](const QString& folder, const QString& language,
                              QString* why) -> std::unique_ptr<SpeechRecognizer> {
            made << folder + "|" + language;
            if (!whisperLoads) {
                *why = "no runtime";
                return nullptr;
            }
            return std::make_unique<FakeSpeechRecognizer>();
        };
        const auto recognizer = createSpeechRecognizer(engines);
        const auto hold = [&recognizer] {
            return recognizer->recognitionTask(std::make_shared<SpeechRecognitionRequest>(),
                                               [](auto, auto) {});
        };
        QVERIFY(recognizer->description().startsWith("PocketSphinx"));
        hold();
        QVERIFY(made.isEmpty());

        store->present.insert("openai/whisper-base", "/cache/base");
        QCOMPARE(recognizer->description(), QString("Whisper, openai/whisper-base"));
        QVERIFY(hold());
        QVERIFY(hold());
        QCOMPARE(made, QStringList{"/cache/base|en"});

        settings.language = "auto";
        QVERIFY(hold());
        QCOMPARE(made.last(), QString("/cache/base|auto"));

        whisperLoads = false;
        settings.language = "de";
        hold();
        QCOMPARE(made.last(), QString("/cache/base|de"));
        QCOMPARE(made.size(), 3);
    }

    void noRecognizerMeansNotAvailable()
    {
        SwitchingRecognizer switching([] { return SwitchingRecognizer::Choice{"none", QString(), nullptr}; });
        QVERIFY(!switching.isAvailable());
        QVERIFY(!switching.recognitionTask(std::make_shared<SpeechRecognitionRequest>(), [](auto, auto) {}));
    }
};

QTEST_GUILESS_MAIN(TestSpeechChoice)
#include "test_speech_choice.moc"
