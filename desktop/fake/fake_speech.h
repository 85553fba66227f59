// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/audio_input.h"
#include "desktop/speech_recognizer.h"

#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A microphone the test plays: feed() hands samples to the tap in buffers of
// kBufferFrames, from whatever thread calls it.
class FakeAudioInput : public AudioInput {
public:
    bool isRunning() const override { return m_running; }
    void installTap(Tap tap) override;
    void removeTap() override;
    std::optional<DictationError> start() override;
    void stop() override { m_running = false; }
    bool canOpen() override { return openable; }

    void feed(const std::vector<qint16>& samples);
    bool hasTap() const;

    std::optional<DictationError> startError;
    bool openable = true;
    int starts = 0;

private:
    mutable std::mutex m_mutex;
    Tap m_tap;
    std::atomic<bool> m_running{false};
};

// A microphone that plays a 16 kHz mono 16-bit WAV file on its own thread, one buffer of
// kBufferFrames per buffer duration divided by `speed` (0 = as fast as possible), then
// silence (`trailingSilenceMs`), then nothing until stopped.
class WavFileAudioInput : public AudioInput {
public:
    explicit WavFileAudioInput(QString path, double speed = 1.0, int trailingSilenceMs = 0);
    ~WavFileAudioInput() override;

    bool isRunning() const override { return m_running; }
    void installTap(Tap tap) override;
    void removeTap() override;
    std::optional<DictationError> start() override;
    void stop() override;
    bool canOpen() override;

    // Decoded samples of a WAV file in that format; empty on any other file.
    static std::vector<qint16> readWav(const QString& path, QString* error = nullptr);
    // Becomes true once the whole file (and the trailing silence) has been delivered.
    bool finishedPlaying() const { return m_finished; }

private:
    QString m_path;
    double m_speed;
    int m_trailingSilenceMs;
    std::mutex m_mutex;
    Tap m_tap;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_finished{false};
};

// A recogniser the test scripts: each recognitionTask() is recorded, and the test delivers
// partial and final results or errors to the newest one (queued to the main thread, as a
// real recogniser does).
class FakeSpeechRecognizer : public SpeechRecognizer {
public:
    struct TaskRecord {
        std::shared_ptr<SpeechRecognitionRequest> request;
        ResultHandler handler;
        bool cancelled = false;
        bool destroyed = false;
    };

    bool isAvailable() const override { return available; }
    bool isReady() const override { return ready; }
    bool supportsOnDeviceRecognition() const override { return onDevice; }
    std::unique_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                           ResultHandler handler) override;

    // Deliver to the task with this index (default: the newest).
    void deliverPartial(const QString& text, int task = -1);
    void deliverFinal(const QString& text, int task = -1);
    void deliverError(const QString& message, int task = -1);

    bool available = true;
    bool onDevice = true;
    bool ready = true; // false: the model is still loading
    // Shared with the tasks, which mark themselves cancelled or destroyed.
    std::shared_ptr<QList<std::shared_ptr<TaskRecord>>> tasks =
        std::make_shared<QList<std::shared_ptr<TaskRecord>>>();

private:
    void deliver(int task, std::optional<SpeechRecognitionResult> result, std::optional<QString> error);
};

// Lends one recogniser (whose model then loads once) to several Dictation objects in turn,
// e.g. one per recording a test plays. The recogniser must outlive them.
class SharedSpeechRecognizer : public SpeechRecognizer {
public:
    explicit SharedSpeechRecognizer(SpeechRecognizer& inner) : m_inner(inner) {}
    bool isAvailable() const override { return m_inner.isAvailable(); }
    bool isReady() const override { return m_inner.isReady(); }
    bool supportsOnDeviceRecognition() const override { return m_inner.supportsOnDeviceRecognition(); }
    std::unique_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                           ResultHandler handler) override
    {
        return m_inner.recognitionTask(std::move(request), std::move(handler));
    }

private:
    SpeechRecognizer& m_inner;
};
