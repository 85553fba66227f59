// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/speech_recognizer.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// The embedded recogniser: PocketSphinx with an acoustic model, a language model and a
// dictionary found in one model folder (Debian's pocketsphinx-en-us by default).
//
// One worker thread owns the decoder for the life of the recogniser. The model is loaded
// there as soon as the recogniser is made, so neither construction nor the first
// recording waits for it on the main thread. Tasks are decoded one after the other while
// their audio streams in; results go back to the main thread through queued calls.
class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    static constexpr const char* kDefaultModelDir = "/usr/share/pocketsphinx/model/en-us";
    // A partial result is looked for after each this many newly decoded samples (64 ms).
    static constexpr int kPartialEverySamples = 1024;

    explicit PocketSphinxRecognizer(QString modelDir = QString::fromLatin1(kDefaultModelDir));
    ~PocketSphinxRecognizer() override;

    // The model files are present (and, once loading finished, the decoder loaded).
    bool isAvailable() const override;
    bool supportsOnDeviceRecognition() const override { return true; }
    std::unique_ptr<SpeechRecognitionTask> recognitionTask(
        std::shared_ptr<SpeechRecognitionRequest> request, ResultHandler handler) override;

    // Whether the three model files exist in `modelDir`.
    static bool modelPresent(const QString& modelDir);

    // Blocks until the model has loaded (or failed to); for benchmarks and tests.
    bool waitUntilLoaded();

    struct Job;

private:
    void run();

    QString m_modelDir;
    bool m_modelPresent = false;
    std::atomic<bool> m_loadFailed{false};
    std::atomic<bool> m_loaded{false};

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_jobs;
    bool m_quit = false;
    std::thread m_worker;
};
