// SPDX-License-Identifier: MIT
#include "desktop/speech_recognizer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>

void SpeechRecognitionRequest::append(const qint16* samples, qsizetype frames)
{
    if (!samples || frames <= 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
        m_samples.insert(m_samples.end(), samples, samples + frames);
    }
    m_ready.notify_one();
}

void SpeechRecognitionRequest::endAudio()
{
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_ready.notify_all();
}

bool SpeechRecognitionRequest::audioEnded() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

void SpeechRecognitionRequest::wake()
{
    {
        std::lock_guard lock(m_mutex);
        m_woken = true;
    }
    m_ready.notify_all();
}

std::vector<qint16> SpeechRecognitionRequest::take(int timeoutMs, bool* ended)
{
    std::unique_lock lock(m_mutex);
    m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [this] { return !m_samples.empty() || m_ended || m_woken; });
    m_woken = false;
    std::vector<qint16> out;
    out.swap(m_samples);
    if (ended)
        *ended = m_ended && m_samples.empty();
    return out;
}

void SpeechRecognitionJob::post(std::optional<SpeechRecognitionResult> result, std::optional<QString> error)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !handler)
        return;
    QMetaObject::invokeMethod(
        app,
        [job = shared_from_this(), result = std::move(result), error = std::move(error)] {
            if (job->cancelled || !job->handler)
                return;
            // Copied: the handler may cancel and destroy the task that owns the job.
            const auto handler = job->handler;
            handler(result, error);
        },
        Qt::QueuedConnection);
}

void SpeechRecognitionJobTask::cancel()
{
    if (m_job->cancelled.exchange(true))
        return;
    if (m_job->request)
        m_job->request->wake();
}
