// SPDX-License-Identifier: MIT
// Dictation with the embedded recogniser, the plain set-up (the model's default cepstral
// mean, the free language model alone) beside the current one (the mean estimated from
// each recording, the command grammar beside the free model): word error rate, real-time
// factor, time from the key's release (stop()) to the final text, time to the first
// partial, and the recogniser's resident memory.
//
// Speech: Debian's pocketsphinx-testdata recordings (real speakers) and assistant requests
// spoken by espeak-ng in three voices, each played through the same microphone path as a
// real one at real-time speed.
//
//   bench_speech [-v]        (needs pocketsphinx-testdata, espeak-ng and sox)
#include "bench/speech_bench_support.h"
#include "desktop/dictation.h"
#include "desktop/fake/fake_speech.h"
#include "desktop/speech/pocketsphinx_recognizer.h"
#include "tests/support/speech_samples.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

const QStringList kVoices = {QStringLiteral("en-us"), QStringLiteral("en-gb"), QStringLiteral("en-us+f3")};

struct Figures {
    std::map<QString, Tally> wer; // per group, and "real" / "phrases" overall
    std::vector<double> releaseMs;
    std::vector<double> firstPartialMs;
    double rtf = 0;
    qint64 residentDeltaKb = 0;
    qint64 residentKb = 0;
    qint64 loadMs = 0;
    QString description;
};

QString dictate(SpeechRecognizer& recognizer, const Sample& sample, Figures& figures)
{
    const DictationTiming timing = dictateRecording(recognizer, sample.path);
    figures.releaseMs.push_back(timing.releaseMs);
    if (timing.firstPartialMs >= 0)
        figures.firstPartialMs.push_back(timing.firstPartialMs);
    return timing.text;
}

// All audio at once, straight to the recogniser: decoding time over audio time.
double realTimeFactor(PocketSphinxRecognizer& recognizer, const QList<Sample>& samples)
{
    double audioSeconds = 0;
    double decoding = 0;
    for (const Sample& sample : samples) {
        const std::vector<qint16> pcm = WavFileAudioInput::readWav(sample.path);
        decoding += decodeSeconds(recognizer, pcm);
        audioSeconds += double(pcm.size()) / AudioInput::kSampleRate;
    }
    return audioSeconds > 0 ? decoding / audioSeconds : 0;
}

Figures measure(const char* label, const PocketSphinxRecognizer::Options& options,
                const QList<Sample>& samples, bool verbose)
{
    Figures figures;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    const qint64 before = residentKb();
    QElapsedTimer clock;
    clock.start();
    PocketSphinxRecognizer recognizer(QString::fromLatin1(PocketSphinxRecognizer::kDefaultModelDir),
                                      PocketSphinxRecognizer::kUnloadAfterIdleMs, options);
    recognizer.waitUntilLoaded();
    figures.loadMs = clock.elapsed();
    figures.description = recognizer.description();
    if (!options.grammarPath.isEmpty() && !recognizer.grammarLoaded())
        std::fprintf(stderr, "bench_speech: %s: %s\n", label, qPrintable(recognizer.grammarError()));

    for (const Sample& sample : samples) {
        const QString text = dictate(recognizer, sample, figures);
        const int errors = wordErrors(sample.reference, text);
        const int words = int(speechWords(sample.reference).size());
        for (const QString& key :
             {sample.group,
              sample.group == QStringLiteral("phrases") ? sample.group : QStringLiteral("real")}) {
            figures.wer[key].errors += errors;
            figures.wer[key].words += words;
        }
        if (verbose)
            std::printf("  %-4s %d/%d  %-40s | %s\n", label, errors, words,
                        qPrintable(QFileInfo(sample.path).fileName()), qPrintable(text));
    }
    figures.rtf = realTimeFactor(recognizer, samples);
    figures.residentKb = residentKb();
    figures.residentDeltaKb = figures.residentKb - before;
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
    if (!PocketSphinxRecognizer::modelPresent(
            QString::fromLatin1(PocketSphinxRecognizer::kDefaultModelDir))) {
        std::fprintf(stderr, "bench_speech: the en-us model is missing\n");
        return 1;
    }
    QTemporaryDir dir;
    QString error;
    QList<Sample> samples;
    const bool plainToo = qgetenv("BENCH_SPEECH_NEW_ONLY").isEmpty();
    for (const SpeechRecording& recording : realSpeechRecordings(dir, &error))
        samples.append({recording.path, recording.transcript, recording.group});
    if (samples.isEmpty()) {
        std::fprintf(stderr, "bench_speech: %s\n", qPrintable(error));
        return 1;
    }
    // BENCH_SPEECH_ONLY=real or =phrases measures one kind of speech alone.
    const QByteArray only = qgetenv("BENCH_SPEECH_ONLY");
    if (only == "phrases")
        samples.clear();
    const QStringList phrases = only == "real" ? QStringList() : assistantPhrases();
    for (qsizetype i = 0; i < phrases.size(); ++i)
        for (const QString& voice : kVoices) {
            const QString wav =
                synthesiseSpeech(dir, QStringLiteral("p%1-%2").arg(i).arg(voice), phrases[i], &error, voice);
            if (wav.isEmpty()) {
                std::fprintf(stderr, "bench_speech: %s\n", qPrintable(error));
                return 1;
            }
            samples.append({wav, phrases[i], QStringLiteral("phrases")});
        }

    const Figures plain =
        plainToo ? measure("old", PocketSphinxRecognizer::plainOptions(), samples, verbose) : Figures{};
    const Figures current = measure("new", PocketSphinxRecognizer::defaultOptions(), samples, verbose);

    int realCount = 0;
    for (const Sample& s : samples)
        realCount += s.group != QStringLiteral("phrases");
    std::printf(
        "%d real recordings (pocketsphinx-testdata), %lld espeak-ng phrases (%lld requests x %lld voices)\n",
        realCount, qlonglong(samples.size() - realCount), qlonglong(phrases.size()),
        qlonglong(kVoices.size()));
    std::printf(
        "old: %s, model default cepstral mean\nnew: %s, mean estimated from the first %d voiced frames\n\n",
        qPrintable(plain.description), qPrintable(current.description),
        PocketSphinxRecognizer::kCmnEstimateFrames);
    std::printf("%-42s %12s %12s\n", "", "old set-up", "new set-up");
    const auto werRow = [&](const char* name, const QString& key) {
        const Tally a = plain.wer.count(key) ? plain.wer.at(key) : Tally{};
        const Tally b = current.wer.count(key) ? current.wer.at(key) : Tally{};
        std::printf("%-42s %10.1f %% %10.1f %%\n", name, a.wer(), b.wer());
    };
    werRow("WER, real speech (goal <= 25 %)", QStringLiteral("real"));
    werRow("  read sentences (librivox)", QStringLiteral("librivox"));
    werRow("  card names", QStringLiteral("cards"));
    werRow("  robot command", QStringLiteral("commands"));
    werRow("WER, espeak-ng requests (goal <= 10 %)", QStringLiteral("phrases"));
    std::printf("%-42s %12.3f %12.3f\n", "real-time factor", plain.rtf, current.rtf);
    std::printf("%-42s %9.0f ms %9.0f ms\n", "release to final text, median", median(plain.releaseMs),
                median(current.releaseMs));
    std::printf("%-42s %9.0f ms %9.0f ms\n", "release to final text, max (goal < 300)",
                maximum(plain.releaseMs), maximum(current.releaseMs));
    std::printf("%-42s %9.0f ms %9.0f ms\n", "start to first partial, median", median(plain.firstPartialMs),
                median(current.firstPartialMs));
    std::printf("%-42s %9lld ms %9lld ms\n", "model load", plain.loadMs, current.loadMs);
    std::printf("%-42s %9lld MB %9lld MB\n", "recogniser resident memory (goal < 150)",
                plain.residentDeltaKb / 1024, current.residentDeltaKb / 1024);
    std::printf("%-42s %9lld MB %9lld MB\n", "process resident memory", plain.residentKb / 1024,
                current.residentKb / 1024);
    return 0;
}
