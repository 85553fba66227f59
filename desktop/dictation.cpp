// SPDX-License-Identifier: MIT
#include "desktop/dictation.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

Dictation::Dictation(std::unique_ptr<AudioInput> audio, std::unique_ptr<SpeechRecognizer> recognizer,
                     QObject* parent)
    : QObject(parent), m_engine(std::move(audio)), m_recognizer(std::move(recognizer))
{
    m_stopLimit.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the limit is a promise in both directions.
    m_stopLimit.setTimerType(Qt::PreciseTimer);
    connect(&m_stopLimit, &QTimer::timeout, this, [this] { resumeFinished(m_transcript); });
    m_loadingCheck.setSingleShot(true);
    connect(&m_loadingCheck, &QTimer::timeout, this, &Dictation::watchLoading);
}

Dictation::~Dictation()
{
    // The owner is going away with us: nobody is left to receive a pending result.
    m_finished = nullptr;
    m_onLoadingChanged = nullptr;
    m_generation += 1;
    stopAudio();
    if (m_task)
        m_task->cancel();
    m_task.reset();
    m_request.reset();
}

bool Dictation::isRecording() const
{
    return m_engine && m_engine->isRunning();
}

void Dictation::stopAudio()
{
    if (!m_engine)
        return;
    if (m_engine->isRunning())
        m_engine->stop();
    m_engine->removeTap();
}

std::optional<DictationError> Dictation::start(std::function<void(const QString&)> onPartial)
{
    stopAudio();
    // A stop() still waiting belongs to the previous recording: it gets that recording's
    // transcript rather than words of the new one.
    resumeFinished(m_transcript);
    // The previous recognition is cancelled, so its late results cannot overwrite the
    // transcript of this one.
    m_generation += 1;
    if (m_task)
        m_task->cancel();
    m_task.reset();
    m_request.reset();

    m_transcript.clear();
    m_onPartial = std::move(onPartial);
    m_loadingCheck.stop();
    setLoadingModel(false);

    if (!m_recognizer || !m_recognizer->isAvailable())
        return DictationError{kErrorDomain, kNotAvailableCode, kNotAvailableText};
    if (!m_engine)
        return DictationError{kErrorDomain, kNotAvailableCode, kNotAvailableText};

    auto request = std::make_shared<SpeechRecognitionRequest>();
    request->shouldReportPartialResults = true;
    request->requiresOnDeviceRecognition = m_recognizer->supportsOnDeviceRecognition();
    m_request = request;

    // Runs on the audio thread: appends and nothing else. Holds the request weakly.
    std::weak_ptr<SpeechRecognitionRequest> weakRequest = request;
    m_engine->installTap([weakRequest](const qint16* samples, qsizetype frames) {
        if (auto r = weakRequest.lock())
            r->append(samples, frames);
    });

    if (auto error = m_engine->start())
        return error;

    const quint64 generation = m_generation;
    QPointer<Dictation> self(this);
    m_task = m_recognizer->recognitionTask(
        request,
        [self, generation](std::optional<SpeechRecognitionResult> result, std::optional<QString> error) {
            if (self)
                self->handleResult(generation, std::move(result), std::move(error));
        });
    if (m_task && !m_recognizer->isReady())
        m_loadingCheck.start(kLoadingNoticeMs);
    return std::nullopt;
}

void Dictation::watchLoading()
{
    // Only while this recording's task runs: a stop or cancel ends the notice.
    const bool loading = m_task && m_recognizer && !m_recognizer->isReady();
    setLoadingModel(loading);
    if (loading)
        m_loadingCheck.start(kLoadingPollMs);
}

void Dictation::setLoadingModel(bool loading)
{
    if (loading == m_loadingModel)
        return;
    m_loadingModel = loading;
    if (m_onLoadingChanged)
        m_onLoadingChanged();
}

void Dictation::handleResult(quint64 generation, std::optional<SpeechRecognitionResult> result,
                             std::optional<QString> error)
{
    if (generation != m_generation)
        return;
    if (result) {
        m_transcript = result->bestTranscription;
        // The partial call reads the transcript when it runs, so a burst of results shows
        // the newest text.
        QMetaObject::invokeMethod(
            this,
            [this, onPartial = m_onPartial, generation] {
                if (onPartial && generation == m_generation)
                    onPartial(m_transcript);
            },
            Qt::QueuedConnection);
    }
    const bool isFinal = result && result->isFinal;
    if (!error && !isFinal)
        return;
    // A recognition error leaves the transcript so far standing.
    resumeFinished(m_transcript);
}

void Dictation::stop(std::function<void(const QString&)> completion)
{
    stopAudio();
    if (m_request)
        m_request->endAudio();

    // A second stop() while one waits: the first one is answered now, not left hanging.
    resumeFinished(m_transcript);

    m_finished = [this, completion = std::move(completion)](const QString& text) {
        if (m_task)
            m_task->cancel();
        m_task.reset();
        m_request.reset();
        m_loadingCheck.stop();
        setLoadingModel(false);
        if (completion)
            completion(text.trimmed());
    };

    if (!m_task) {
        // Nothing is being recognised, so there is no final word to wait for.
        QMetaObject::invokeMethod(this, [this] { resumeFinished(m_transcript); }, Qt::QueuedConnection);
        return;
    }
    m_stopLimit.start(kStopLimitMs);
}

void Dictation::cancel()
{
    stopAudio();
    m_generation += 1;
    if (m_task)
        m_task->cancel();
    m_task.reset();
    m_request.reset();
    m_loadingCheck.stop();
    setLoadingModel(false);
    resumeFinished(QString());
}

void Dictation::resumeFinished(const QString& text)
{
    if (!m_finished)
        return;
    // Cleared before the call: whichever of final result, time limit and cancel() comes
    // first is the only one with an effect.
    auto finished = std::move(m_finished);
    m_finished = nullptr;
    m_stopLimit.stop();
    finished(text);
}

void Dictation::requestPermissions(AudioInput& audio, const SpeechRecognizer* recognizer,
                                   std::function<void(Permissions)> callback)
{
    Permissions permissions;
    // Speech first, then the microphone, which is asked whatever the first answer was.
    permissions.speech = recognizer && recognizer->isAvailable();
    if (recognizer)
        permissions.recognizer = recognizer->description();
    permissions.microphone = audio.canOpen();
    if (!callback)
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [callback, permissions] { callback(permissions); },
        Qt::QueuedConnection);
}
