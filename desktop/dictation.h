// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/audio_input.h"
#include "desktop/dictation_error.h"
#include "desktop/speech_recognizer.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

// Push-to-talk speech recording: records the microphone while a hold lasts, reports the
// growing transcript, and on stop() waits briefly for the recogniser's final word.
//
// Life cycle:  idle --start()--> recording --stop()--> stopping --final/error/1.2 s--> idle
//              any --cancel()--> idle (a waiting stop() then gets the empty string)
//
// All public functions are for the main thread, and every callback runs there. The
// audio thread only appends buffers to the current recognition request; decoding runs on
// the recogniser's own worker, so nothing here blocks on recognition.
//
// Construction: Dictation(audio, recognizer) takes any parts: the real ones come from
// createSpeechDictation() (desktop/speech/speech_dictation.h, built by the application),
// the fakes from desktop/fake. A null recognizer stands for a system without speech
// recognition.
//
// A plain QObject (no meta-object of its own): it only serves as the context of its timer
// and queued calls.
class Dictation : public QObject {
public:
    static constexpr const char* kErrorDomain = "Dictation";
    static constexpr int kNotAvailableCode = 1;
    static constexpr const char* kNotAvailableText = "Speech recognition is not available";
    // How long stop() waits for the final result before settling for the last partial.
    static constexpr int kStopLimitMs = 1200;
    // A recording whose recogniser is still loading its model after this long says so
    // (isLoadingModel()); a quicker load is not worth a word.
    static constexpr int kLoadingNoticeMs = 300;
    // How often the recogniser is asked whether its model is in, while it is loading.
    static constexpr int kLoadingPollMs = 50;

    Dictation(std::unique_ptr<AudioInput> audio, std::unique_ptr<SpeechRecognizer> recognizer,
              QObject* parent = nullptr);
    ~Dictation() override;

    // Starts a new recording (stopping any earlier one first). onPartial receives the
    // transcript so far each time the recogniser revises it, on the main thread. Returns
    // the error when recording could not start: "Speech recognition is not available"
    // (domain "Dictation", code 1) without a usable recogniser, or the audio device's
    // error.
    std::optional<DictationError> start(std::function<void(const QString&)> onPartial);

    // Ends the recording and calls `completion` once, on the main thread and never from
    // within stop() itself, with the transcript trimmed of white space: at the final
    // result, at a recognition error, at cancel() (with the empty string), or at the
    // latest kStopLimitMs after the call (with the last partial transcript).
    void stop(std::function<void(const QString&)> completion);

    // Ends any recording or waiting stop() at once. Never fails.
    void cancel();

    // The latest transcript (untrimmed); cleared by start().
    QString transcript() const { return m_transcript; }
    bool isRecording() const;
    bool isStopping() const { return static_cast<bool>(m_finished); }
    // The recogniser of the current recording has been loading its model for
    // kLoadingNoticeMs or more and is not done yet.
    bool isLoadingModel() const { return m_loadingModel; }
    // Called on the main thread whenever isLoadingModel() changes.
    void setOnLoadingModelChanged(std::function<void()> callback)
    {
        m_onLoadingChanged = std::move(callback);
    }

    struct Permissions {
        bool microphone = false; // an input device exists and can be opened
        bool speech = false;     // a recogniser is available
        QString recognizer;      // which recogniser and model listen, for the home window
        bool granted() const { return microphone && speech; }
    };

    // Asks for both permissions (the second whatever the answer to the first) and calls
    // back on the main thread, never from within the call. requestSpeechPermissions()
    // (desktop/speech/speech_dictation.h) does it for the real parts.
    static void requestPermissions(AudioInput& audio, const SpeechRecognizer* recognizer,
                                   std::function<void(Permissions)> callback);

private:
    void handleResult(quint64 generation, std::optional<SpeechRecognitionResult> result,
                      std::optional<QString> error);
    void resumeFinished(const QString& text);
    void stopAudio();
    void watchLoading();
    void setLoadingModel(bool loading);

    std::unique_ptr<AudioInput> m_engine;
    std::shared_ptr<SpeechRecognitionRequest> m_request;
    std::unique_ptr<SpeechRecognitionTask> m_task;
    std::unique_ptr<SpeechRecognizer> m_recognizer;
    QString m_transcript;
    std::function<void(const QString&)> m_finished;
    std::function<void(const QString&)> m_onPartial;
    QTimer m_stopLimit;
    QTimer m_loadingCheck;
    bool m_loadingModel = false;
    std::function<void()> m_onLoadingChanged;
    quint64 m_generation = 0; // tells results of the current task from a dropped one's
};
