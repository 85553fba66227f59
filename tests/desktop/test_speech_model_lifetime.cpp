// SPDX-License-Identifier: MIT
// When the embedded recogniser holds its model in memory: loaded for the first recording,
// freed after a while without one, and loaded again for the next, with the same result.
#include "desktop/fake/fake_speech.h"
#include "desktop/speech/pocketsphinx_recognizer.h"
#include "tests/support/process_memory.h"
#include "tests/support/speech_samples.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Short enough for a test, long enough that a recording never races it.
constexpr int kTestUnloadAfterMs = 1500;
// The en-us model takes about 90 MB; freeing it must give most of that back.
constexpr qint64 kModelAtLeastKb = 50 * 1024;

// Runs one recognition over the samples, all given at once; returns the final transcript.
QString recognise(PocketSphinxRecognizer& recognizer, const std::vector<qint16>& samples)
{
    auto request = std::make_shared<SpeechRecognitionRequest>();
    request->shouldReportPartialResults = false;
    std::optional<QString> final;
    auto task = recognizer.recognitionTask(
        request, [&](std::optional<SpeechRecognitionResult> result, std::optional<QString> error) {
            if (error)
                final = QStringLiteral("<error: %1>").arg(*error);
            else if (result && result->isFinal)
                final = result->bestTranscription;
        });
    request->append(samples.data(), qsizetype(samples.size()));
    request->endAudio();
    if (!QTest::qWaitFor([&] { return final.has_value(); }, 20000))
        return QStringLiteral("<no answer>");
    return *final;
}

} // namespace

class TestSpeechModelLifetime : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void loadedForARecordingAndFreedWhenIdle();

private:
    QTemporaryDir m_dir;
    std::vector<qint16> m_hello;
};

void TestSpeechModelLifetime::initTestCase()
{
    if (!PocketSphinxRecognizer::modelPresent(QString::fromLatin1(PocketSphinxRecognizer::kDefaultModelDir)))
        QSKIP("the pocketsphinx-en-us model is not installed");
    QString error;
    const QString wav =
        synthesiseSpeech(m_dir, QStringLiteral("hello"), QStringLiteral("make this shorter please"), &error);
    QVERIFY2(!wav.isEmpty(), qPrintable(error));
    m_hello = WavFileAudioInput::readWav(wav, &error);
    QVERIFY2(!m_hello.empty(), qPrintable(error));
}

void TestSpeechModelLifetime::loadedForARecordingAndFreedWhenIdle()
{
    const qint64 before = residentKb();
    PocketSphinxRecognizer recognizer(QString::fromLatin1(PocketSphinxRecognizer::kDefaultModelDir),
                                      kTestUnloadAfterMs);
    QVERIFY(recognizer.isAvailable());
    // Making the recogniser costs nothing until someone dictates.
    QTest::qWait(300);
    QVERIFY(!recognizer.isLoaded());
    QVERIFY(residentKb() - before < kModelAtLeastKb);

    // The first recording's audio waits for the load and is decoded whole.
    QCOMPARE(recognise(recognizer, m_hello), QStringLiteral("make this shorter please"));
    QVERIFY(recognizer.isLoaded());
    const qint64 loaded = residentKb();
    QVERIFY2(loaded - before >= kModelAtLeastKb, qPrintable(QString::number(loaded - before)));

    // Idle long enough: the model goes, and its memory with it.
    QTRY_VERIFY_WITH_TIMEOUT(!recognizer.isLoaded(), kTestUnloadAfterMs * 4);
    QTRY_VERIFY_WITH_TIMEOUT(loaded - residentKb() >= kModelAtLeastKb, 2000);

    // The next recording loads it again and hears the same words.
    QCOMPARE(recognise(recognizer, m_hello), QStringLiteral("make this shorter please"));
    QVERIFY(recognizer.isLoaded());

    // A recording within the idle period keeps the model.
    QTest::qWait(kTestUnloadAfterMs / 2);
    QCOMPARE(recognise(recognizer, m_hello), QStringLiteral("make this shorter please"));
    QTest::qWait(kTestUnloadAfterMs / 2 + 300);
    QVERIFY(recognizer.isLoaded());
}

QTEST_GUILESS_MAIN(TestSpeechModelLifetime)
#include "test_speech_model_lifetime.moc"
