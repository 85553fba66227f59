// SPDX-License-Identifier: MIT
// Dictation with the embedded recogniser on speech synthesised at test time.
#include "desktop/dictation.h"
#include "desktop/fake/fake_speech.h"
#include "desktop/speech/pocketsphinx_recognizer.h"
#include "desktop/speech/qt_audio_input.h"
#include "desktop/speech/speech_dictation.h"
#include "tests/support/speech_samples.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace {

// One dictation over a WAV file played as a microphone would.
struct Run {
    WavFileAudioInput* audio = nullptr;
    PocketSphinxRecognizer* recognizer = nullptr;
    std::unique_ptr<Dictation> dictation;
    QStringList partials;
    int partialsWhilePlaying = 0;

    Run(const QString& wav, double speed, int trailingSilenceMs)
    {
        auto input = std::make_unique<WavFileAudioInput>(wav, speed, trailingSilenceMs);
        audio = input.get();
        auto engine = std::make_unique<PocketSphinxRecognizer>();
        recognizer = engine.get();
        dictation = std::make_unique<Dictation>(std::move(input), std::move(engine));
    }
    std::optional<DictationError> start()
    {
        return dictation->start([this](const QString& t) {
            partials.append(t);
            if (!audio->finishedPlaying())
                partialsWhilePlaying += 1;
        });
    }
    // Calls stop() and waits for its answer; returns the transcript and the time taken.
    QString stop(qint64* ms)
    {
        QElapsedTimer clock;
        clock.start();
        std::optional<QString> result;
        dictation->stop([&](const QString& t) {
            result = t;
            *ms = clock.elapsed();
        });
        if (!QTest::qWaitFor([&] { return result.has_value(); }, 10000))
            return QStringLiteral("<no answer>");
        return result.value_or(QStringLiteral("<no answer>"));
    }
};

} // namespace

class TestSpeech : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void decodesSpokenPhrase();
    void slowRecognitionStillAnswersWithinLimit();
    void secondStartRestartsCleanly();
    void missingModelIsNotAvailable();
    void microphoneAndPermissions();

private:
    QTemporaryDir m_dir;
    QString m_hello;
    QString m_long;
};

void TestSpeech::initTestCase()
{
    QVERIFY2(PocketSphinxRecognizer::modelPresent(PocketSphinxRecognizer::kDefaultModelDir),
             "the pocketsphinx-en-us model is missing (run scripts/setup.sh)");
    QVERIFY(m_dir.isValid());
    QString error;
    m_hello = synthesiseSpeech(m_dir, "hello", "make this shorter please", &error);
    QVERIFY2(!m_hello.isEmpty(), qPrintable(error));
    // About 20 s of speech.
    m_long = synthesiseSpeech(
        m_dir, "long",
        QStringList(12, QStringLiteral("hello world, this is a long recording of speech.")).join(' '),
        &error);
    QVERIFY2(!m_long.isEmpty(), qPrintable(error));
}

void TestSpeech::decodesSpokenPhrase()
{
    Run run(m_hello, 1.0, 400);
    // On a machine's first run the model (about 90 MB) comes from a cold disk while other
    // tests start, which can outlast the one-second recording; the partials during the
    // recording are what this checks, so the model is loaded first.
    QVERIFY(run.recognizer->waitUntilLoaded());
    QVERIFY(!run.start());
    QVERIFY(run.dictation->isRecording());
    QVERIFY(QTest::qWaitFor([&] { return run.audio->finishedPlaying(); }, 10000));
    QVERIFY2(run.partialsWhilePlaying > 0, "no partial transcript arrived while the audio was fed");
    QCOMPARE(run.partials.last().isEmpty(), false);

    qint64 ms = -1;
    const QString text = run.stop(&ms);
    QCOMPARE(text, QStringLiteral("make this shorter please"));
    QVERIFY2(ms < Dictation::kStopLimitMs, qPrintable(QString::number(ms)));
    QVERIFY(!run.dictation->isRecording());
}

void TestSpeech::slowRecognitionStillAnswersWithinLimit()
{
    // Twenty seconds of audio arrive at once: the decoder is far behind when the key is
    // let go, and stop() settles for what it has at the limit.
    Run run(m_long, 0, 0);
    QVERIFY(!run.start());
    QVERIFY(QTest::qWaitFor([&] { return run.audio->finishedPlaying(); }, 10000));
    QTest::qWait(300);
    qint64 ms = -1;
    const QString text = run.stop(&ms);
    QVERIFY2(ms >= Dictation::kStopLimitMs - 20 && ms < Dictation::kStopLimitMs + 300,
             qPrintable(QString::number(ms)));
    QCOMPARE(text, run.dictation->transcript().trimmed());
    // The main thread stayed free: the wait above returned on time.
}

void TestSpeech::secondStartRestartsCleanly()
{
    QString error;
    const QString silence = m_dir.filePath("silence.wav");
    {
        QProcess p;
        p.start("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", silence, "trim", "0", "1.0"});
        QVERIFY(p.waitForFinished(10000) && p.exitCode() == 0);
    }
    auto first = std::make_unique<WavFileAudioInput>(m_hello, 1.0, 400);
    WavFileAudioInput* input = first.get();
    Dictation dictation(std::move(first), std::make_unique<PocketSphinxRecognizer>());
    QVERIFY(!dictation.start([](const QString&) {}));
    QVERIFY(QTest::qWaitFor([&] { return input->finishedPlaying(); }, 10000));
    QTRY_VERIFY_WITH_TIMEOUT(!dictation.transcript().isEmpty(), 3000);
    dictation.cancel();

    // The same device and recogniser again: the earlier words do not come back.
    QStringList partials;
    QVERIFY(!dictation.start([&](const QString& t) { partials.append(t); }));
    QCOMPARE(dictation.transcript(), QString());
    QVERIFY(QTest::qWaitFor([&] { return input->finishedPlaying(); }, 10000));
    std::optional<QString> result;
    dictation.stop([&](const QString& t) { result = t; });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 3000);
    QCOMPARE(*result, QStringLiteral("make this shorter please"));
}

void TestSpeech::missingModelIsNotAvailable()
{
    QTemporaryDir empty;
    auto recognizer = std::make_unique<PocketSphinxRecognizer>(empty.path());
    QVERIFY(!recognizer->isAvailable());
    auto input = std::make_unique<WavFileAudioInput>(m_hello);
    WavFileAudioInput* audio = input.get();
    Dictation dictation(std::move(input), std::move(recognizer));
    const auto error = dictation.start([](const QString&) {});
    QVERIFY(error.has_value());
    QCOMPARE(error->domain, QStringLiteral("Dictation"));
    QCOMPARE(error->code, 1);
    QCOMPARE(error->description, QStringLiteral("Speech recognition is not available"));
    QVERIFY(!audio->isRunning());
    QVERIFY(!dictation.isRecording());
}

void TestSpeech::microphoneAndPermissions()
{
    const bool haveDevice = !QMediaDevices::defaultAudioInput().isNull();
    QtAudioInput microphone;
    QCOMPARE(microphone.canOpen(), haveDevice);
    std::atomic<qsizetype> frames{0};
    std::atomic<bool> bufferSizeOk{true};
    microphone.installTap([&](const qint16*, qsizetype n) {
        bufferSizeOk = bufferSizeOk && n <= AudioInput::kBufferFrames;
        frames += n;
    });
    const auto error = microphone.start();
    if (!haveDevice) {
        QVERIFY(error.has_value());
        QCOMPARE(error->description, QStringLiteral("No microphone is connected"));
        QVERIFY(!microphone.isRunning());
    } else {
        QVERIFY2(!error, qPrintable(error ? error->description : QString()));
        QTRY_VERIFY(frames >= AudioInput::kBufferFrames);
        microphone.stop();
        QVERIFY(bufferSizeOk);
    }

    // The real parts: speech follows the installed model, the microphone the device.
    std::optional<Dictation::Permissions> permissions;
    requestSpeechPermissions([&](Dictation::Permissions p) { permissions = p; });
    QTRY_VERIFY(permissions.has_value());
    QVERIFY(permissions->speech);
    QCOMPARE(permissions->recognizer, QStringLiteral("PocketSphinx, en-us model with command grammar"));
    QCOMPARE(permissions->microphone, haveDevice);

    // And the application's dictation: without a device its start reports the device's error.
    const std::unique_ptr<Dictation> dictation = createSpeechDictation();
    const auto startError = dictation->start([](const QString&) {});
    QCOMPARE(startError.has_value(), !haveDevice);
    dictation->cancel();
}

QTEST_GUILESS_MAIN(TestSpeech)
#include "test_speech.moc"
