// SPDX-License-Identifier: MIT
// The embedded recogniser on real speakers (Debian's pocketsphinx-testdata) and on spoken
// assistant requests (espeak-ng), played through the same microphone path as a user's
// recording: the cepstral-mean estimate, the command grammar beside the free model, and
// the rule that chooses between them.
#include "desktop/dictation.h"
#include "desktop/fake/fake_speech.h"
#include "desktop/speech/pocketsphinx_recognizer.h"
#include "tests/support/speech_samples.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// As a microphone delivers it: on a busy machine faster playing leaves the decoders behind
// when the key is let go, and the stop limit then cuts their words short.
constexpr double kPlaySpeed = 1.0;

// Plays one recording into Dictation and lets the key go when it has been played, or after
// `releaseAfterMs` of playing; returns the final transcript and the release-to-final time.
QString dictate(SpeechRecognizer& recognizer, const QString& wav, qint64* releaseMs = nullptr,
                int releaseAfterMs = -1)
{
    auto input = std::make_unique<WavFileAudioInput>(wav, kPlaySpeed, 0);
    WavFileAudioInput* audio = input.get();
    Dictation dictation(std::move(input), std::make_unique<SharedSpeechRecognizer>(recognizer));
    if (dictation.start([](const QString&) {}))
        return QStringLiteral("<start failed>");
    if (releaseAfterMs >= 0)
        QTest::qWait(releaseAfterMs);
    else if (!QTest::qWaitFor([&] { return audio->finishedPlaying(); }, 30000))
        return QStringLiteral("<not played>");
    std::optional<QString> result;
    QElapsedTimer clock;
    clock.start();
    dictation.stop([&](const QString& text) {
        result = text;
        if (releaseMs)
            *releaseMs = clock.elapsed();
    });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 10000))
        return QStringLiteral("<no answer>");
    return *result;
}

const SpeechRecording* findRecording(const QList<SpeechRecording>& recordings, const QString& name)
{
    for (const SpeechRecording& r : recordings)
        if (r.path.contains(name))
            return &r;
    return nullptr;
}

} // namespace

class TestSpeechRecordings : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void grammarChoice_data();
    void grammarChoice();
    void shippedGrammarLoads();
    void realSpeechGainsFromTheEstimate();
    void commandPhrases_data();
    void commandPhrases();
    void speechOutsideTheGrammarKeepsTheFreeModel();
    void earlyReleaseUsesTheAudioThereIs();
    void grammarWithUnknownWordFallsBackToFreeModel();

private:
    QTemporaryDir m_dir;
    QList<SpeechRecording> m_recordings;
    std::unique_ptr<PocketSphinxRecognizer> m_current;
    std::unique_ptr<PocketSphinxRecognizer> m_plain;
};

void TestSpeechRecordings::initTestCase()
{
    QVERIFY2(PocketSphinxRecognizer::modelPresent(PocketSphinxRecognizer::kDefaultModelDir),
             "the pocketsphinx-en-us model is missing (run scripts/setup.sh)");
    QString error;
    m_recordings = realSpeechRecordings(m_dir, &error);
    QVERIFY2(!m_recordings.isEmpty(), qPrintable(error + " (run scripts/setup.sh)"));
    m_current = std::make_unique<PocketSphinxRecognizer>();
    m_plain = std::make_unique<PocketSphinxRecognizer>(
        QString::fromLatin1(PocketSphinxRecognizer::kDefaultModelDir),
        PocketSphinxRecognizer::kUnloadAfterIdleMs, PocketSphinxRecognizer::plainOptions());
    QVERIFY(m_current->waitUntilLoaded());
    QVERIFY(m_plain->waitUntilLoaded());
}

void TestSpeechRecordings::grammarChoice_data()
{
    QTest::addColumn<QString>("grammarText");
    QTest::addColumn<int>("grammarScore");
    QTest::addColumn<int>("freeScore");
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("grammarWins");
    // Scores are negative log likelihoods in the decoder's units; 100 frames = 1 s.
    QTest::newRow("grammar better") << "make this shorter" << -5000 << -7000 << 100 << true;
    QTest::newRow("grammar slightly worse") << "make this shorter" << -7500 << -7000 << 100 << true;
    QTest::newRow("at the margin") << "make this shorter" << -7800 << -7000 << 100 << true;
    QTest::newRow("beyond the margin") << "make this shorter" << -7801 << -7000 << 100 << false;
    QTest::newRow("far worse (real speech)") << "sum it up" << -12000 << -7000 << 100 << false;
    QTest::newRow("grammar reached no sentence end") << "" << 0 << -7000 << 100 << false;
    QTest::newRow("no frames") << "fix it" << 0 << 0 << 0 << false;
}

void TestSpeechRecordings::grammarChoice()
{
    QFETCH(QString, grammarText);
    QFETCH(int, grammarScore);
    QFETCH(int, freeScore);
    QFETCH(int, frames);
    QFETCH(bool, grammarWins);
    QCOMPARE(PocketSphinxRecognizer::grammarWins({grammarText, grammarScore},
                                                 {QStringLiteral("free"), freeScore}, frames),
             grammarWins);
}

void TestSpeechRecordings::shippedGrammarLoads()
{
    // Found from the build folder, every word in the dictionary (the error names any that
    // is not).
    QVERIFY(!PocketSphinxRecognizer::commandGrammarDir().isEmpty());
    QVERIFY2(m_current->grammarLoaded(), qPrintable(m_current->grammarError()));
    QCOMPARE(m_current->description(), QStringLiteral("PocketSphinx, en-us model with command grammar"));
    QCOMPARE(m_plain->description(), QStringLiteral("PocketSphinx, en-us model"));
}

void TestSpeechRecordings::realSpeechGainsFromTheEstimate()
{
    // Recordings the model's default normalisation gets wrong.
    int plainErrors = 0;
    int currentErrors = 0;
    int words = 0;
    QStringList report;
    for (const QString& name :
         {QStringLiteral("0930"), QStringLiteral("001.wav"), QStringLiteral("003.wav")}) {
        const SpeechRecording* recording = findRecording(m_recordings, name);
        QVERIFY2(recording, qPrintable(name));
        qint64 releaseMs = -1;
        const QString current = dictate(*m_current, recording->path, &releaseMs);
        const QString plain = dictate(*m_plain, recording->path);
        currentErrors += wordErrors(recording->transcript, current);
        plainErrors += wordErrors(recording->transcript, plain);
        words += int(speechWords(recording->transcript).size());
        report << QStringLiteral("%1: \"%2\" (was \"%3\")").arg(name, current, plain);
        QVERIFY2(releaseMs >= 0 && releaseMs < Dictation::kStopLimitMs,
                 qPrintable(QString::number(releaseMs)));
    }
    const QString summary = report.join(QStringLiteral("; "));
    QVERIFY2(currentErrors * 2 <= plainErrors, qPrintable(summary));
    QVERIFY2(currentErrors * 5 <= words, qPrintable(summary));
}

void TestSpeechRecordings::commandPhrases_data()
{
    QTest::addColumn<QString>("phrase");
    QTest::addColumn<QString>("voice");
    QTest::newRow("shorter, en-us") << "make this shorter please"
                                    << "en-us";
    QTest::newRow("shorter, en-gb") << "make this shorter"
                                    << "en-gb";
    QTest::newRow("reply, en-us+f3") << "write a polite reply"
                                     << "en-us+f3";
    QTest::newRow("summary, en-gb") << "give me a summary"
                                    << "en-gb";
    QTest::newRow("formal, en-us") << "make it more formal"
                                   << "en-us";
    QTest::newRow("grammar, en-us") << "fix the grammar"
                                    << "en-us";
}

void TestSpeechRecordings::commandPhrases()
{
    QFETCH(QString, phrase);
    QFETCH(QString, voice);
    QString error;
    const QString wav =
        synthesiseSpeech(m_dir, QString::fromLatin1(QTest::currentDataTag()), phrase, &error, voice);
    QVERIFY2(!wav.isEmpty(), qPrintable(error));
    QCOMPARE(dictate(*m_current, wav), phrase);
}

void TestSpeechRecordings::speechOutsideTheGrammarKeepsTheFreeModel()
{
    // Read sentences: the grammar always finds some request that fits them, but far worse
    // than the free model, so the free model's words stand.
    for (const QString& name : {QStringLiteral("0880"), QStringLiteral("goforward")}) {
        const SpeechRecording* recording = findRecording(m_recordings, name);
        QVERIFY2(recording, qPrintable(name));
        const QString text = dictate(*m_current, recording->path);
        QVERIFY2(wordErrors(recording->transcript, text) * 2 < int(speechWords(recording->transcript).size()),
                 qPrintable(text));
    }
}

void TestSpeechRecordings::earlyReleaseUsesTheAudioThereIs()
{
    // Let go before the estimate has its frames (about 0.3 s of the recording is speech by
    // then): it is made from the audio there is, and the final words come before the stop
    // limit would cut them off (how soon is the speech benchmark's figure).
    const SpeechRecording* recording = findRecording(m_recordings, QStringLiteral("0880"));
    QVERIFY(recording);
    qint64 releaseMs = -1;
    const QString text = dictate(*m_current, recording->path, &releaseMs, 600);
    QVERIFY2(releaseMs >= 0 && releaseMs < Dictation::kStopLimitMs, qPrintable(QString::number(releaseMs)));
    QVERIFY2(text.startsWith(QStringLiteral("he ")), qPrintable(text));
}

void TestSpeechRecordings::grammarWithUnknownWordFallsBackToFreeModel()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("commands.gram"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#JSGF V1.0;\ngrammar commands;\npublic <command> = make this shorter | zorblify this;\n");
    file.close();
    PocketSphinxRecognizer recognizer(QString::fromLatin1(PocketSphinxRecognizer::kDefaultModelDir),
                                      PocketSphinxRecognizer::kUnloadAfterIdleMs,
                                      {true, path, QString(), 3000});
    QVERIFY(recognizer.waitUntilLoaded());
    QVERIFY(!recognizer.grammarLoaded());
    QVERIFY2(recognizer.grammarError().contains(QStringLiteral("zorblify")),
             qPrintable(recognizer.grammarError()));
    QCOMPARE(recognizer.description(), QStringLiteral("PocketSphinx, en-us model"));
    const SpeechRecording* recording = findRecording(m_recordings, QStringLiteral("goforward"));
    QVERIFY(recording);
    QVERIFY(!dictate(recognizer, recording->path).isEmpty());
}

QTEST_GUILESS_MAIN(TestSpeechRecordings)
#include "test_speech_recordings.moc"
