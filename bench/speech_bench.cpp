// SPDX-License-Identifier: MIT
// Embedded recognition: model load time, real-time factor, and the time from stop() to the
// final transcript for a spoken phrase fed at real-time speed.
//
//   bench_speech [runs]        (needs espeak-ng and sox to make the speech)
#include "desktop/dictation.h"
#include "desktop/fake/fake_speech.h"
#include "desktop/speech/pocketsphinx_recognizer.h"
#include "tests/support/speech_samples.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

void waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    QTemporaryDir dir;
    const QString hello = synthesiseSpeech(dir, "hello", "hello world");
    const QString longSpeech = synthesiseSpeech(
        dir, "long",
        "the quick brown fox jumps over the lazy dog while the cat sleeps in the warm sun by the window");
    if (hello.isEmpty() || longSpeech.isEmpty()) {
        std::fprintf(stderr, "bench_speech: espeak-ng and sox are needed\n");
        return 1;
    }

    // Model load.
    QElapsedTimer clock;
    clock.start();
    PocketSphinxRecognizer recognizer;
    if (!recognizer.waitUntilLoaded()) {
        std::fprintf(stderr, "bench_speech: the en-us model is missing\n");
        return 1;
    }
    std::printf("model load: %lld ms\n", clock.elapsed());

    // Real-time factor: all audio at once, time to the final result over the audio length.
    const std::vector<qint16> samples = WavFileAudioInput::readWav(longSpeech);
    const double audioSeconds = double(samples.size()) / AudioInput::kSampleRate;
    std::vector<double> rtfs;
    for (int i = 0; i < std::min(runs, 5); ++i) {
        auto request = std::make_shared<SpeechRecognitionRequest>();
        bool done = false;
        QString text;
        clock.restart();
        auto task = recognizer.recognitionTask(request, [&](auto result, auto error) {
            if (error || (result && result->isFinal)) {
                done = true;
                text = result ? result->bestTranscription : QString();
            }
        });
        for (size_t at = 0; at < samples.size(); at += AudioInput::kBufferFrames)
            request->append(samples.data() + at,
                            qsizetype(std::min<size_t>(AudioInput::kBufferFrames, samples.size() - at)));
        request->endAudio();
        waitFor([&] { return done; }, 60000);
        rtfs.push_back(clock.elapsed() / 1000.0 / audioSeconds);
        if (i == 0)
            std::printf("decoded %.1f s of speech: \"%s\"\n", audioSeconds, qPrintable(text));
    }
    std::printf("real-time factor: median %.3f (runs %zu)\n", median(rtfs), rtfs.size());

    // stop() to final transcript, speech fed at real-time speed through Dictation.
    auto stopLatency = [&](const QString& wav, const char* label, const QString& expected) {
        std::vector<double> latencies;
        int correct = 0;
        for (int i = 0; i < runs; ++i) {
            auto input = std::make_unique<WavFileAudioInput>(wav, 1.0, 0);
            WavFileAudioInput* audio = input.get();
            // A fresh recogniser per run: its model loads while the speech is being played.
            Dictation dictation(std::move(input), std::make_unique<PocketSphinxRecognizer>());
            if (dictation.start([](const QString&) {}))
                return;
            waitFor([&] { return audio->finishedPlaying(); }, 30000);
            std::optional<QString> result;
            clock.restart();
            dictation.stop([&](const QString& t) { result = t; });
            waitFor([&] { return result.has_value(); }, 5000);
            latencies.push_back(double(clock.elapsed()));
            correct += expected.isEmpty() || (result && *result == expected);
        }
        std::sort(latencies.begin(), latencies.end());
        std::printf("stop() to final transcript, %s: median %.0f ms, max %.0f ms (%d runs", label,
                    median(latencies), latencies.back(), runs);
        if (!expected.isEmpty())
            std::printf(", %d decoded \"%s\"", correct, qPrintable(expected));
        std::printf(")\n");
    };
    stopLatency(hello, "1.6 s phrase", QStringLiteral("hello world"));
    stopLatency(longSpeech, QString::asprintf("%.1f s of speech", audioSeconds).toUtf8().constData(),
                QString());
    return 0;
}
