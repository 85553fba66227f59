// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QtGlobal>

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

    // Worker side. Waits at most `timeoutMs` for audio; returns the buffered samples (all
    // of them, possibly several appended buffers) or an empty vector when none came.
    // `ended` tells whether endAudio() was called and everything has been taken.
    std::vector<qint16> take(int timeoutMs, bool* ended);
    // Wakes a worker blocked in take(), e.g. when its task is cancelled.
    void wake();

private:
    std::mutex m_mutex;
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

    // Starts recognising the request's audio. Decoding happens off the main thread; the
    // handler is called on the main thread, never from within this call. Destroying the
    // task cancels it, and the task may be cancelled or destroyed from inside the handler.
    virtual std::unique_ptr<SpeechRecognitionTask>
    recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request, ResultHandler handler) = 0;
};
