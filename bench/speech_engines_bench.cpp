// SPDX-License-Identifier: MIT
// The dictation engines side by side: PocketSphinx as the application runs it (estimated
// cepstral mean, command grammar), and Whisper tiny, base and small (those in the hub
// cache) through the backend module as the application loads it. For each: word error
// rate on the real recordings (pocketsphinx-testdata) and on spoken assistant requests
// (espeak-ng, 25 requests x 3 voices), release to final text (p50, p95) for utterances of
// 1-5 s, start to first partial words, real-time factor (all audio at once), model load,
// resident memory with the model loaded. Every recording is played through the same
// microphone path as a user's, at real-time speed.
//
//   taskset -c 0,1 bench_speech_engines [-v] [ENGINE...]
//
// ENGINE: pocketsphinx, whisper-tiny, whisper-base, whisper-small (default: all there are).
// Whisper runs with 2 threads; models come from the hub cache ($HF_HUB_CACHE, ...).
#include "bench/speech_bench_support.h"
#include "desktop/speech/hub_model_store.h"
#include "desktop/speech/pocketsphinx_recognizer.h"
#include "desktop/speech/whisper_backend.h"
#include "tests/support/speech_samples.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <map>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

const QStringList kVoices = {QStringLiteral("en-us"), QStringLiteral("en-gb"), QStringLiteral("en-us+f3")};
constexpr int kWhisperThreads = 2;

struct Figures {
    QString name;
    QString description;
    std::map<QString, Tally> wer;
    std::vector<double> releaseMs; // utterances of 1-5 s
    std::vector<double> firstPartialMs;
    double rtf = 0;
    double loadMs = 0;
    qint64 residentDeltaKb = 0;
    bool ok = false;
};

std::unique_ptr<SpeechRecognizer> makeEngine(const QString& name, QString* why)
{
    if (name == QLatin1String("pocketsphinx"))
        return std::make_unique<PocketSphinxRecognizer>();
    const QString model = QStringLiteral("openai/") + name;
    HubModelStore store;
    const auto folder = store.modelFolder(model);
    if (!folder) {
        *why = QStringLiteral("%1 is not in the hub cache %2").arg(model, store.location().cacheDir);
        return nullptr;
    }
    WhisperOptions options;
    options.modelFolder = *folder;
    options.threads = kWhisperThreads;
    return createWhisperRecognizer(options, QStringLiteral(TOLVANE_WHISPER_MODULE_PATH), why);
}

Figures measure(const QString& name, const QList<Sample>& samples, bool verbose)
{
    Figures f;
    f.name = name;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    const qint64 before = residentKb();
    QString why;
    std::unique_ptr<SpeechRecognizer> engine = makeEngine(name, &why);
    if (!engine) {
        std::fprintf(stderr, "bench_speech_engines: %s: %s\n", qPrintable(name), qPrintable(why));
        return f;
    }
    // The first recording loads the model (and the backend library): half a second of
    // silence, decoded at once.
    f.loadMs = 1000.0 * decodeSeconds(*engine, std::vector<qint16>(8000, 0));
    f.residentDeltaKb = residentKb() - before;
    f.description = engine->description();
    for (const Sample& sample : samples) {
        const DictationTiming t = dictateRecording(*engine, sample.path);
        const int errors = wordErrors(sample.reference, t.text);
        const int words = int(speechWords(sample.reference).size());
        for (const QString& key :
             {sample.group,
              sample.group == QLatin1String("phrases") ? sample.group : QStringLiteral("real")}) {
            f.wer[key].errors += errors;
            f.wer[key].words += words;
        }
        if (sample.seconds >= 1.0 && sample.seconds <= 5.0)
            f.releaseMs.push_back(t.releaseMs);
        if (t.firstPartialMs >= 0)
            f.firstPartialMs.push_back(t.firstPartialMs);
        if (verbose)
            std::printf("  %-13s %d/%-2d %4.0f ms  %-44s | %s\n", qPrintable(name), errors, words,
                        t.releaseMs, qPrintable(QFileInfo(sample.path).fileName()), qPrintable(t.text));
    }
    double audio = 0, decoding = 0;
    for (const Sample& sample : samples) {
        const std::vector<qint16> pcm = WavFileAudioInput::readWav(sample.path);
        decoding += decodeSeconds(*engine, pcm);
        audio += double(pcm.size()) / AudioInput::kSampleRate;
    }
    f.rtf = audio > 0 ? decoding / audio : 0;
    f.ok = true;
    return f;
}

QList<Sample> speech(const QTemporaryDir& dir, QString* error)
{
    QList<Sample> samples;
    for (const SpeechRecording& r : realSpeechRecordings(dir, error))
        samples.append({r.path, r.transcript, r.group});
    if (samples.isEmpty())
        return {};
    const QStringList phrases = assistantPhrases();
    for (qsizetype i = 0; i < phrases.size(); ++i)
        for (const QString& voice : kVoices) {
            const QString wav =
                synthesiseSpeech(dir, QStringLiteral("p%1-%2").arg(i).arg(voice), phrases[i], error, voice);
            if (wav.isEmpty())
                return {};
            samples.append({wav, phrases[i], QStringLiteral("phrases")});
        }
    for (Sample& s : samples)
        s.seconds = double(WavFileAudioInput::readWav(s.path).size()) / AudioInput::kSampleRate;
    return samples;
}

void printTable(const std::vector<Figures>& all)
{
    std::printf("%-40s", "");
    for (const Figures& f : all)
        std::printf(" %14s", qPrintable(f.name));
    std::printf("\n");
    const auto row = [&](const char* label, const std::function<QString(const Figures&)>& cell) {
        std::printf("%-40s", label);
        for (const Figures& f : all)
            std::printf(" %14s", f.ok ? qPrintable(cell(f)) : "-");
        std::printf("\n");
    };
    const auto wer = [](const QString& key) {
        return [key](const Figures& f) {
            return QStringLiteral("%1 %").arg(f.wer.count(key) ? f.wer.at(key).wer() : 0.0, 0, 'f', 1);
        };
    };
    const auto ms = [](double v) { return QStringLiteral("%1 ms").arg(v, 0, 'f', 0); };
    row("WER, real speech (goal <= 10 %)", wer(QStringLiteral("real")));
    row("  read sentences (librivox)", wer(QStringLiteral("librivox")));
    row("  card names", wer(QStringLiteral("cards")));
    row("  robot command", wer(QStringLiteral("commands")));
    row("WER, espeak-ng requests (goal <= 5 %)", wer(QStringLiteral("phrases")));
    row("release to final, p50 (goal < 300)",
        [&](const Figures& f) { return ms(percentile(f.releaseMs, 0.5)); });
    row("release to final, p95 (goal < 600)",
        [&](const Figures& f) { return ms(percentile(f.releaseMs, 0.95)); });
    row("release to final, max", [&](const Figures& f) { return ms(maximum(f.releaseMs)); });
    row("start to first partial, p50",
        [&](const Figures& f) { return ms(percentile(f.firstPartialMs, 0.5)); });
    row("start to first partial, p95",
        [&](const Figures& f) { return ms(percentile(f.firstPartialMs, 0.95)); });
    row("real-time factor (all audio at once)",
        [](const Figures& f) { return QStringLiteral("%1").arg(f.rtf, 0, 'f', 3); });
    row("load (first recording)", [&](const Figures& f) { return ms(f.loadMs); });
    row("resident memory, model loaded",
        [](const Figures& f) { return QStringLiteral("%1 MB").arg(f.residentDeltaKb / 1024); });
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bool verbose = false;
    QStringList engines;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0)
            verbose = true;
        else
            engines << QString::fromLocal8Bit(argv[i]);
    }
    if (engines.isEmpty())
        engines = {"pocketsphinx", "whisper-tiny", "whisper-base", "whisper-small"};
    QTemporaryDir dir;
    QString error;
    const QList<Sample> samples = speech(dir, &error);
    if (samples.isEmpty()) {
        std::fprintf(stderr, "bench_speech_engines: %s\n", qPrintable(error));
        return 1;
    }
    int real = 0;
    std::vector<double> lengths;
    for (const Sample& s : samples) {
        real += s.group != QLatin1String("phrases");
        if (s.seconds >= 1.0 && s.seconds <= 5.0)
            lengths.push_back(s.seconds);
    }
    std::vector<Figures> all;
    for (const QString& name : engines) {
        all.push_back(measure(name, samples, verbose));
        std::fflush(stdout);
    }
    std::printf("%d real recordings, %lld espeak-ng phrases; %zu utterances of 1-5 s for the release times; "
                "Whisper with %d threads\n",
                real, qlonglong(samples.size() - real), lengths.size(), kWhisperThreads);
    for (const Figures& f : all)
        if (f.ok)
            std::printf("%s: %s\n", qPrintable(f.name), qPrintable(f.description));
    std::printf("\n");
    printTable(all);
    return 0;
}
