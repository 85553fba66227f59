// SPDX-License-Identifier: MIT
#pragma once
// What the speech benchmarks share: the event loop's wait, order statistics, the process's
// resident memory, and one recording played through Dictation at real-time speed.
#include "desktop/dictation.h"
#include "desktop/fake/fake_speech.h"
#include "tests/support/process_memory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <functional>
#include <vector>

inline void waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The value below which `fraction` of the values lie (0.5: the median).
inline double percentile(std::vector<double> v, double fraction)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, size_t(fraction * double(v.size())));
    return v[at];
}

inline double median(std::vector<double> v)
{
    return percentile(std::move(v), 0.5);
}

inline double maximum(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

struct Sample {
    QString path;
    QString reference;
    QString group;
    double seconds = 0;
};

struct Tally {
    int errors = 0;
    int words = 0;
    double wer() const { return words ? 100.0 * errors / words : 0; }
};

struct DictationTiming {
    QString text;
    double releaseMs = -1;      // stop() to the final text
    double firstPartialMs = -1; // start of playing to the first partial with words; -1: none
};

// One recording through Dictation at real-time speed; the key is let go as the audio ends.
inline DictationTiming dictateRecording(SpeechRecognizer& recognizer, const QString& wav)
{
    DictationTiming out;
    auto input = std::make_unique<WavFileAudioInput>(wav, 1.0, 0);
    WavFileAudioInput* audio = input.get();
    Dictation dictation(std::move(input), std::make_unique<SharedSpeechRecognizer>(recognizer));
    QElapsedTimer clock;
    clock.start();
    if (dictation.start([&](const QString& text) {
            if (out.firstPartialMs < 0 && !text.trimmed().isEmpty())
                out.firstPartialMs = double(clock.elapsed());
        })) {
        out.text = QStringLiteral("<start failed>");
        return out;
    }
    waitFor([&] { return audio->finishedPlaying(); }, 120000);
    std::optional<QString> result;
    QElapsedTimer release;
    release.start();
    dictation.stop([&](const QString& text) { result = text; });
    waitFor([&] { return result.has_value(); }, 5000);
    out.releaseMs = double(release.elapsed());
    out.text = result.value_or(QStringLiteral("<no answer>"));
    return out;
}

// All of a recording's audio at once, straight to the recogniser, without partial
// results; the seconds from the request to the final result.
inline double decodeSeconds(SpeechRecognizer& recognizer, const std::vector<qint16>& pcm)
{
    auto request = std::make_shared<SpeechRecognitionRequest>();
    request->shouldReportPartialResults = false;
    bool done = false;
    QElapsedTimer clock;
    clock.start();
    auto task = recognizer.recognitionTask(
        request, [&](auto result, auto error) { done = error || (result && result->isFinal); });
    for (size_t at = 0; at < pcm.size(); at += AudioInput::kBufferFrames)
        request->append(pcm.data() + at,
                        qsizetype(std::min<size_t>(AudioInput::kBufferFrames, pcm.size() - at)));
    request->endAudio();
    waitFor([&] { return done; }, 120000);
    return double(clock.elapsed()) / 1000.0;
}
