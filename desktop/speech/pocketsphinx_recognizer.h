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
// One worker thread owns the decoder for the life of the recogniser. The model (about
// 90 MB once loaded, a third of a second to load) is loaded there when the first
// recording starts, never on the main thread: the recording's audio waits in its request
// meanwhile, so nothing is lost. It is freed again after kUnloadAfterIdleMs without a
// recording, so a tray application that is rarely dictated to stays small. Tasks are
// decoded one after the other while their audio streams in; results go back to the main
// thread through queued calls.
class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    static constexpr const char* kDefaultModelDir = "/usr/share/pocketsphinx/model/en-us";
    // A partial result is looked for after each this many newly decoded samples (64 ms).
    static constexpr int kPartialEverySamples = 1024;
    // How long the loaded model is kept after the last recording ended.
    static constexpr int kUnloadAfterIdleMs = 180000;

    explicit PocketSphinxRecognizer(QString modelDir = QString::fromLatin1(kDefaultModelDir),
                                    int unloadAfterIdleMs = kUnloadAfterIdleMs);
    ~PocketSphinxRecognizer() override;

    // The model files are present (and, once loading finished, the decoder loaded).
    bool isAvailable() const override;
    bool supportsOnDeviceRecognition() const override { return true; }
    std::unique_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                           ResultHandler handler) override;

    // Whether the three model files exist in `modelDir`.
    static bool modelPresent(const QString& modelDir);

    // Loads the model now if it is not loaded and blocks until it has loaded (or failed
    // to); for benchmarks and tests.
    bool waitUntilLoaded();
    // Whether the decoder is in memory at the moment.
    bool isLoaded() const { return m_loaded; }

    struct Job;

private:
    void run();

    QString m_modelDir;
    int m_unloadAfterIdleMs = kUnloadAfterIdleMs;
    bool m_modelPresent = false;
    std::atomic<bool> m_loadFailed{false};
    std::atomic<bool> m_loaded{false};

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_jobs;
    bool m_quit = false;
    bool m_loadWanted = false;
    std::thread m_worker;
};
