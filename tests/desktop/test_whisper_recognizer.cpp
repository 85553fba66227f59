// SPDX-License-Identifier: MIT
// The Whisper recogniser with the real whisper-tiny model, loaded through the backend
// module as the application loads it, on recordings played through the same microphone
// path as a user's: real speakers with a word-error bound per group, silence and noise, an
// early release, a cancel in the middle of a decode, a long hold, the model freed when idle.
// Exits 77 ("skipped: ...") when the model is not in the hub cache.
#include "desktop/dictation.h"
#include "desktop/fake/fake_speech.h"
#include "desktop/speech/hub_model_store.h"
#include "desktop/speech/whisper/whisper_recognizer.h"
#include "desktop/speech/whisper_backend.h"
#include "tests/support/speech_samples.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <random>

namespace {

constexpr const char* kModel = "openai/whisper-tiny";

std::vector<qint16> whiteNoise(double seconds, double level, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, level * 32767.0);
    std::vector<qint16> out(size_t(seconds * 16000));
    for (qint16& s : out)
        s = qint16(std::clamp(normal(random), -32767.0, 32767.0));
    return out;
}

struct Dictated {
    QString text;
    QStringList partials;
    qint64 firstPartialMs = -1; // from the start of playing
    qint64 releaseMs = -1;      // end of the audio to the final text
};

// Plays a WAV file through the microphone path (the audio input's tap into a recognition
// request) at real-time speed and ends the audio when it has been played (or after
// `releaseAfterMs`), then waits for the recogniser's final result however long it takes:
// the words are checked here, not the speed (bench/speech_engines_bench.cpp measures it;
// Dictation's own limit on the wait is tested with the fakes).
Dictated dictate(SpeechRecognizer& recognizer, const QString& wav, int releaseAfterMs = -1)
{
    Dictated out;
    WavFileAudioInput audio(wav, 1.0, 0);
    auto request = std::make_shared<SpeechRecognitionRequest>();
    audio.installTap(
        [request](const qint16* samples, qsizetype frames) { request->append(samples, frames); });
    std::optional<QString> final;
    QElapsedTimer clock;
    clock.start();
    auto task = recognizer.recognitionTask(request, [&](auto result, auto error) {
        if (error)
            final = QStringLiteral("<error: %1>").arg(*error);
        else if (result && result->isFinal)
            final = result->bestTranscription.trimmed();
        else if (result) {
            out.partials << result->bestTranscription;
            if (out.firstPartialMs < 0 && !result->bestTranscription.trimmed().isEmpty())
                out.firstPartialMs = clock.elapsed();
        }
    });
    if (audio.start()) {
        out.text = QStringLiteral("<start failed>");
        return out;
    }
    if (releaseAfterMs >= 0)
        QTest::qWait(releaseAfterMs);
    else if (!QTest::qWaitFor([&] { return audio.finishedPlaying(); }, 60000))
        out.text = QStringLiteral("<not played>");
    audio.stop();
    audio.removeTap();
    request->endAudio();
    clock.restart();
    if (!QTest::qWaitFor([&] { return final.has_value(); }, 60000))
        return out;
    out.releaseMs = clock.elapsed();
    out.text = *final;
    return out;
}

} // namespace

class TestWhisperRecognizer : public QObject {
    Q_OBJECT

public:
    explicit TestWhisperRecognizer(QString modelFolder) : m_modelFolder(std::move(modelFolder)) {}

private slots:
    void initTestCase();
    void realSpeechPerGroup();
    void noSpeechGivesNothing_data();
    void noSpeechGivesNothing();
    void earlyReleaseKeepsTheWordsSoFar();
    void cancelInTheMiddleOfADecode();
    void longHold();
    void modelIsFreedWhenIdle();
    void languageSetting_data();
    void languageSetting();

private:
    QTemporaryDir m_dir;
    QString m_modelFolder;
    QList<SpeechRecording> m_recordings;
    std::unique_ptr<SpeechRecognizer> m_recognizer;
};

void TestWhisperRecognizer::initTestCase()
{
    WhisperOptions options;
    options.modelFolder = m_modelFolder;
    QString why;
    m_recognizer = createWhisperRecognizer(options, QStringLiteral(TOLVANE_WHISPER_MODULE_PATH), &why);
    QVERIFY2(m_recognizer, qPrintable(why));
    // Nothing is loaded before the first recording (the backend library neither).
    QVERIFY(m_recognizer->isAvailable());
    QVERIFY(!m_recognizer->isReady());
    QCOMPARE(m_recognizer->description(), QStringLiteral("Whisper, whisper-tiny model"));
    QString error;
    m_recordings = realSpeechRecordings(m_dir, &error);
    QVERIFY2(!m_recordings.isEmpty(), qPrintable(error + " (run scripts/setup.sh)"));
}

void TestWhisperRecognizer::realSpeechPerGroup()
{
    // Bounds per group, measured with whisper-tiny (librivox 3 %, cards 5 %, the command 0 %),
    // with room for a word or two more.
    const QHash<QString, double> bound = {{"librivox", 0.08}, {"cards", 0.2}, {"commands", 0.25}};
    QHash<QString, int> errors, words;
    QStringList report;
    for (const SpeechRecording& r : m_recordings) {
        const Dictated d = dictate(*m_recognizer, r.path);
        errors[r.group] += wordErrors(r.transcript, d.text);
        words[r.group] += int(speechWords(r.transcript).size());
        report << QStringLiteral("%1: \"%2\" (%3 ms)")
                      .arg(QFileInfo(r.path).baseName(), d.text)
                      .arg(d.releaseMs);
        QVERIFY2(d.releaseMs >= 0, qPrintable(report.last()));
    }
    qInfo().noquote() << report.join(QStringLiteral("\n"));
    QVERIFY(m_recognizer->isReady());
    for (auto it = bound.begin(); it != bound.end(); ++it) {
        const double wer = double(errors[it.key()]) / std::max(1, words[it.key()]);
        QVERIFY2(wer <= it.value(), qPrintable(QStringLiteral("%1: %2 %").arg(it.key()).arg(100 * wer)));
    }
}

void TestWhisperRecognizer::noSpeechGivesNothing_data()
{
    QTest::addColumn<double>("level");
    QTest::newRow("digital silence") << 0.0;
    QTest::newRow("quiet hiss") << 0.001;
    QTest::newRow("loud white noise") << 0.2;
}

void TestWhisperRecognizer::noSpeechGivesNothing()
{
    QFETCH(double, level);
    const QString wav = m_dir.filePath(QStringLiteral("noise-%1.wav").arg(level));
    QVERIFY(writeWav(wav, whiteNoise(2.5, level, 7)));
    const Dictated d = dictate(*m_recognizer, wav);
    QCOMPARE(d.text, QString());
    for (const QString& partial : d.partials)
        QVERIFY2(partial.trimmed().isEmpty(), qPrintable(partial));
}

void TestWhisperRecognizer::earlyReleaseKeepsTheWordsSoFar()
{
    // "and mister john dashwood had then leisure to consider ..." let go after about 2 s.
    const SpeechRecording* r = nullptr;
    for (const SpeechRecording& candidate : m_recordings)
        if (candidate.path.contains(QStringLiteral("0870")))
            r = &candidate;
    QVERIFY(r);
    const Dictated d = dictate(*m_recognizer, r->path, 2000);
    const QStringList said = speechWords(d.text);
    QVERIFY2(said.size() >= 2 && said.size() <= 8, qPrintable(d.text));
    QVERIFY2(said.contains(QStringLiteral("john")) || said.contains(QStringLiteral("dashwood")),
             qPrintable(d.text));
}

void TestWhisperRecognizer::cancelInTheMiddleOfADecode()
{
    // A long recording released, then cancelled while its final decode runs: the waiting
    // stop() answers with nothing at once, no late result follows, and the recogniser is
    // free for the next hold right away.
    std::vector<qint16> all;
    for (const SpeechRecording& r : m_recordings)
        if (r.group == QLatin1String("librivox")) {
            const auto s = WavFileAudioInput::readWav(r.path);
            all.insert(all.end(), s.begin(), s.end());
        }
    const QString wav = m_dir.filePath(QStringLiteral("long.wav"));
    QVERIFY(writeWav(wav, all));
    auto input = std::make_unique<WavFileAudioInput>(wav, 0.0, 0); // at once
    WavFileAudioInput* audio = input.get();
    Dictation dictation(std::move(input), std::make_unique<SharedSpeechRecognizer>(*m_recognizer));
    QStringList partials;
    QVERIFY(!dictation.start([&](const QString& text) { partials << text; }));
    QVERIFY(QTest::qWaitFor([&] { return audio->finishedPlaying(); }, 10000));
    std::optional<QString> result;
    dictation.stop([&](const QString& text) { result = text; });
    QTest::qWait(50);
    QVERIFY(!result);
    QElapsedTimer clock;
    clock.start();
    dictation.cancel();
    QVERIFY(result.has_value());
    QCOMPARE(*result, QString());
    const qsizetype partialsAtCancel = partials.size();
    const Dictated next = dictate(*m_recognizer, m_recordings.last().path);
    QCOMPARE(partials.size(), partialsAtCancel);
    QVERIFY2(wordErrors(m_recordings.last().transcript, next.text) <= 1, qPrintable(next.text));
}

void TestWhisperRecognizer::longHold()
{
    // About 20 s of speech (four read sentences) held in one go: partial words early on,
    // the whole text as good as the sentences one by one.
    std::vector<qint16> all;
    QStringList reference;
    for (const SpeechRecording& r : m_recordings)
        if (r.group == QLatin1String("librivox") && !r.path.contains(QStringLiteral("0880"))) {
            const auto s = WavFileAudioInput::readWav(r.path);
            all.insert(all.end(), s.begin(), s.end());
            reference << r.transcript;
        }
    QVERIFY(all.size() > 19 * 16000);
    const QString wav = m_dir.filePath(QStringLiteral("hold.wav"));
    QVERIFY(writeWav(wav, all));
    const Dictated d = dictate(*m_recognizer, wav);
    const QString ref = reference.join(QLatin1Char(' '));
    const int errors = wordErrors(ref, d.text);
    QVERIFY2(errors * 100 <= 8 * speechWords(ref).size(), qPrintable(d.text));
    QVERIFY2(d.firstPartialMs >= 0 && d.firstPartialMs < 2500, qPrintable(QString::number(d.firstPartialMs)));
    QVERIFY2(d.partials.size() >= 5, qPrintable(d.partials.join(QStringLiteral(" | "))));
}

void TestWhisperRecognizer::modelIsFreedWhenIdle()
{
    // Nothing is loaded until the first recording; the model goes after the idle time and
    // comes back for the next recording, which is recognised as before.
    WhisperOptions options;
    options.modelFolder = m_modelFolder;
    WhisperRecognizer recognizer(options, 300);
    QVERIFY(recognizer.isAvailable());
    QVERIFY(!recognizer.isReady());
    const SpeechRecording& command = m_recordings.last();
    QVERIFY2(wordErrors(command.transcript, dictate(recognizer, command.path).text) <= 1, "first");
    QVERIFY(recognizer.isLoaded());
    QVERIFY(QTest::qWaitFor([&] { return !recognizer.isLoaded(); }, 5000));
    QVERIFY(!recognizer.isReady());
    QVERIFY2(wordErrors(command.transcript, dictate(recognizer, command.path).text) <= 1, "after unloading");
}

void TestWhisperRecognizer::languageSetting_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("voice");
    QTest::addColumn<QString>("spoken");
    QTest::addColumn<QString>("heard"); // a word the text must hold
    // German speech: told, or detected by the model; English stays the default.
    QTest::newRow("German, detected")
        << "auto" << "de" << "Kannst du diesen Text bitte kürzer machen" << "kannst";
    QTest::newRow("German, set") << "de" << "de" << "Kannst du diesen Text bitte kürzer machen" << "kannst";
    QTest::newRow("English, detected") << "auto" << "en-us" << "make this shorter please" << "shorter";
}

void TestWhisperRecognizer::languageSetting()
{
    QFETCH(QString, language);
    QFETCH(QString, voice);
    QFETCH(QString, spoken);
    QFETCH(QString, heard);
    QString error;
    const QString wav = synthesiseSpeech(
        m_dir, QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'), spoken, &error, voice);
    QVERIFY2(!wav.isEmpty(), qPrintable(error));
    WhisperOptions options;
    options.modelFolder = m_modelFolder;
    options.language = language;
    QString why;
    auto recognizer = createWhisperRecognizer(options, QStringLiteral(TOLVANE_WHISPER_MODULE_PATH), &why);
    QVERIFY2(recognizer, qPrintable(why));
    const Dictated d = dictate(*recognizer, wav);
    QVERIFY2(speechWords(d.text).contains(heard), qPrintable(d.text));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    HubModelStore store;
    const auto folder = store.modelFolder(QString::fromLatin1(kModel));
    if (!folder) {
        std::printf("skipped: %s is not in the hub cache %s (the whisper_tiny_model fixture fetches it)\n",
                    kModel, qPrintable(store.location().cacheDir));
        return 77;
    }
    TestWhisperRecognizer test(*folder);
    return QTest::qExec(&test, argc, argv);
}
#include "test_whisper_recognizer.moc"
