// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/speech/whisper_backend.h"
#include "desktop/speech_recognizer.h"

#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class WhisperTranscriber;

// The Whisper recogniser: one worker thread owns the model, loads it when the first
// recording starts (never on the main thread; the audio waits in its request meanwhile)
// and frees it after kUnloadAfterIdleMs without a recording.
//
// While a recording grows, the worker decodes all of it again every kPartialIntervalMs
// (the model is not streaming), so at most one decode is in flight; a decode that the
// end of the audio or a cancel overtakes is dropped at its next layer or token. At the
// end of the audio the whole recording is decoded once more for the final result.
class WhisperRecognizer : public SpeechRecognizer {
public:
    // Time from the end of one partial decode to the start of the next.
    static constexpr int kPartialIntervalMs = 300;
    // A partial decode waits for this much new audio.
    static constexpr int kPartialMinNewSamples = 1600;
    static constexpr int kUnloadAfterIdleMs = 180000;

    explicit WhisperRecognizer(WhisperOptions options, int unloadAfterIdleMs = kUnloadAfterIdleMs);
    ~WhisperRecognizer() override;

    // The folder has the model's files (and, once loading finished, the model loaded).
    bool isAvailable() const override;
    bool supportsOnDeviceRecognition() const override { return true; }
    QString description() const override;
    bool isReady() const override { return m_loaded; }
    std::unique_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                           ResultHandler handler) override;

    // Loads the model now if needed and waits for it; false when it could not be loaded
    // (loadError() says why). For benchmarks and tests.
    bool waitUntilLoaded();
    bool isLoaded() const { return m_loaded; }
    QString loadError() const;

    // Sets how many threads the model's arithmetic uses in this process.
    static void useThreads(int threads);

    using Job = SpeechRecognitionJob;

private:
    void run();
    void decodeJob(const std::shared_ptr<Job>& job, WhisperTranscriber& transcriber);

    WhisperOptions m_options;
    int m_unloadAfterIdleMs;
    bool m_filesPresent = false;
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_loadFailed{false};

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_loadDone;
    std::deque<std::shared_ptr<Job>> m_jobs;
    bool m_quit = false;
    bool m_loadWanted = false;
    QString m_loadError;
    std::thread m_worker;
};
