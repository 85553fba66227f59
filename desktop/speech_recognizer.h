// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Audio on its way to a recogniser. The audio thread appends buffers; the recogniser's
// worker takes them. Thread-safe; append() only copies and signals.
class SpeechRecognitionRequest {
public:
    bool shouldReportPartialResults = true;
    bool requiresOnDeviceRecognition = false;

    // Audio thread.
    void append(const qint16* samples, qsizetype frames);
    // Main thread: no more audio will come.
    void endAudio();
    // Whether endAudio() was called (audio may still wait to be taken). Any thread.
    bool audioEnded() const;

    // Worker side. Waits at most `timeoutMs` for audio; returns the buffered samples (all
    // of them, possibly several appended buffers) or an empty vector when none came.
    // `ended` tells whether endAudio() was called and everything has been taken.
    std::vector<qint16> take(int timeoutMs, bool* ended);
    // Wakes a worker blocked in take(), e.g. when its task is cancelled.
    void wake();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<qint16> m_samples;
    bool m_ended = false;
    bool m_woken = false;
};

struct SpeechRecognitionResult {
    QString bestTranscription; // formatted text of the best hypothesis so far
    bool isFinal = false;
};

// A running recognition. Cancelling stops it; no result is delivered afterwards.
class SpeechRecognitionTask {
public:
    virtual ~SpeechRecognitionTask() = default;
    virtual void cancel() = 0;
};

// A speech recogniser fed from a SpeechRecognitionRequest.
class SpeechRecognizer {
public:
    // Called on the main thread with a result, an error (its description), or both absent.
    // After a final result or an error no further call follows.
    using ResultHandler =
        std::function<void(std::optional<SpeechRecognitionResult> result, std::optional<QString> error)>;

    virtual ~SpeechRecognizer() = default;

    // Whether recognition can run at all (the model is present).
    virtual bool isAvailable() const = 0;
    virtual bool supportsOnDeviceRecognition() const = 0;
    // Which engine and model recognise, as shown to the user ("PocketSphinx, en-us model");
    // empty when there is nothing to say.
    virtual QString description() const { return QString(); }
    // Whether a recording started now is recognised at once: false while the model is
    // not in memory (it is loaded when a recording starts, which may take a while).
    virtual bool isReady() const { return true; }

    // Starts recognising the request's audio. Decoding happens off the main thread; the
    // handler is called on the main thread, never from within this call. Destroying the
    // task cancels it, and the task may be cancelled or destroyed from inside the handler.
    virtual std::unique_ptr<SpeechRecognitionTask>
    recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request, ResultHandler handler) = 0;
};

// For recognisers that decode on a worker thread: one recording as the worker holds it.
struct SpeechRecognitionJob : std::enable_shared_from_this<SpeechRecognitionJob> {
    std::shared_ptr<SpeechRecognitionRequest> request;
    SpeechRecognizer::ResultHandler handler;
    std::atomic<bool> cancelled{false};

    // Queues one call of the handler on the main thread with the result and the error,
    // unless the job is cancelled by the time it runs. The queued call keeps the job, so
    // the handler may destroy the task that owns it.
    void post(std::optional<SpeechRecognitionResult> result, std::optional<QString> error);
};

// The task handed out for a job: cancelling (or destroying) it marks the job and wakes a
// worker waiting for its audio.
class SpeechRecognitionJobTask : public SpeechRecognitionTask {
public:
    explicit SpeechRecognitionJobTask(std::shared_ptr<SpeechRecognitionJob> job) : m_job(std::move(job)) {}
    ~SpeechRecognitionJobTask() override { cancel(); }
    void cancel() override;

private:
    std::shared_ptr<SpeechRecognitionJob> m_job;
};
