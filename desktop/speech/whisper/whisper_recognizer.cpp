// SPDX-License-Identifier: MIT
#include "desktop/speech/whisper/whisper_recognizer.h"
#include "desktop/dictation.h"
#include "desktop/speech_model_store.h"

#include "desktop/speech/whisper/whisper_transcriber.h"
#include "desktop/speech/whisper_model_folder.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <torch/torch.h>

#include <chrono>

#include <dlfcn.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

Q_LOGGING_CATEGORY(lcWhisper, "tolvane.speech.whisper", QtWarningMsg)

namespace {

// How long the worker waits for audio before looking at cancellation again.
constexpr int kTakeTimeoutMs = 50;

using Clock = std::chrono::steady_clock;

} // namespace

void WhisperRecognizer::useThreads(int threads)
{
    // Nearly all the work is matrix products, which torch hands to the BLAS. With
    // OpenBLAS, its threads do them and torch's own stay at one: both pools at two
    // threads spin against each other on two cores (measured: decoding steps 5 times
    // slower). Another BLAS gets torch's threads instead.
    using SetThreads = void (*)(int);
    auto openBlas = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (openBlas) {
        openBlas(threads);
        torch::set_num_threads(1);
    } else {
        torch::set_num_threads(threads);
    }
}

WhisperRecognizer::WhisperRecognizer(WhisperOptions options, int unloadAfterIdleMs)
    : m_options(std::move(options)), m_unloadAfterIdleMs(unloadAfterIdleMs)
{
    if (m_options.threads < 1)
        m_options.threads = 1;
    m_filesPresent = !m_options.modelFolder.isEmpty() && !speechModelFolderProblem(m_options.modelFolder);
    if (m_filesPresent)
        m_worker = std::thread([this] { run(); });
}

WhisperRecognizer::~WhisperRecognizer()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        for (const auto& job : m_jobs)
            job->cancelled = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

bool WhisperRecognizer::isAvailable() const
{
    return m_filesPresent && !m_loadFailed;
}

QString WhisperRecognizer::description() const
{
    return whisperDescription(m_options.modelFolder);
}

QString WhisperRecognizer::loadError() const
{
    std::lock_guard lock(m_mutex);
    return m_loadError;
}

bool WhisperRecognizer::waitUntilLoaded()
{
    if (!m_filesPresent)
        return false;
    std::unique_lock lock(m_mutex);
    m_loadWanted = true;
    m_wake.notify_all();
    m_loadDone.wait(lock, [this] { return m_loaded || m_loadFailed || m_quit; });
    return m_loaded;
}

std::unique_ptr<SpeechRecognitionTask>
WhisperRecognizer::recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request, ResultHandler handler)
{
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    job->handler = std::move(handler);
    if (!m_filesPresent || m_loadFailed) {
        job->post(std::nullopt, QString::fromLatin1(Dictation::kNotAvailableText));
    } else {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(job);
    }
    m_wake.notify_all();
    return std::make_unique<SpeechRecognitionJobTask>(job);
}

void WhisperRecognizer::run()
{
    useThreads(m_options.threads);
    std::unique_ptr<WhisperTranscriber> transcriber;
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(m_mutex);
            const auto ready = [&] { return m_quit || !m_jobs.empty() || (m_loadWanted && !transcriber); };
            if (!transcriber) {
                m_wake.wait(lock, ready);
            } else if (!m_wake.wait_for(lock, std::chrono::milliseconds(m_unloadAfterIdleMs), ready)) {
                lock.unlock();
                m_loaded = false;
                transcriber.reset();
#ifdef __GLIBC__
                malloc_trim(0);
#endif
                qCInfo(lcWhisper) << "model freed after" << m_unloadAfterIdleMs << "ms unused";
                continue;
            }
            if (m_quit)
                return;
            m_loadWanted = false;
            if (!m_jobs.empty()) {
                job = m_jobs.front();
                m_jobs.pop_front();
            }
        }
        if (!transcriber) {
            const auto started = Clock::now();
            auto loading = std::make_unique<WhisperTranscriber>();
            QString error;
            bool ok = false;
            try {
                ok = loading->load(m_options.modelFolder, &error);
            } catch (const std::exception& e) {
                error = QString::fromLocal8Bit(e.what());
            }
            if (!ok) {
                qCWarning(lcWhisper).noquote() << "the Whisper model could not be loaded:" << error;
                std::deque<std::shared_ptr<Job>> jobs;
                {
                    std::lock_guard lock(m_mutex);
                    m_loadError = error;
                    m_loadFailed = true;
                    jobs.swap(m_jobs);
                }
                m_loadDone.notify_all();
                if (job)
                    jobs.push_front(job);
                for (const auto& failed : jobs)
                    failed->post(std::nullopt, QString::fromLatin1(Dictation::kNotAvailableText));
                return;
            }
            transcriber = std::move(loading);
            qCInfo(lcWhisper)
                << "model loaded in"
                << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
                << "ms";
            {
                std::lock_guard lock(m_mutex);
                m_loaded = true;
            }
            m_loadDone.notify_all();
        }
        if (!job || job->cancelled)
            continue;
        try {
            decodeJob(job, *transcriber);
        } catch (const std::exception& e) {
            qCWarning(lcWhisper) << "decoding failed:" << e.what();
            job->post(std::nullopt, QStringLiteral("Speech recognition failed"));
        }
    }
}

void WhisperRecognizer::decodeJob(const std::shared_ptr<Job>& job, WhisperTranscriber& transcriber)
{
    std::vector<qint16> audio;
    bool ended = false;
    const auto quitting = [this] {
        std::lock_guard lock(m_mutex);
        return m_quit;
    };
    QString lastPartial;
    size_t decodedSize = 0;
    auto nextPartial = Clock::now() + std::chrono::milliseconds(kPartialIntervalMs);
    while (!ended) {
        if (job->cancelled || quitting())
            return;
        const auto untilPartial =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextPartial - Clock::now()).count();
        const std::vector<qint16> samples =
            job->request->take(int(std::clamp<long long>(untilPartial, 1, kTakeTimeoutMs)), &ended);
        audio.insert(audio.end(), samples.begin(), samples.end());
        if (ended || !job->request->shouldReportPartialResults || Clock::now() < nextPartial ||
            audio.size() < decodedSize + kPartialMinNewSamples)
            continue;
        // A partial decode is dropped once the audio has ended: the final one replaces it.
        const auto stale = [&] { return job->cancelled || job->request->audioEnded(); };
        const WhisperTranscriber::Result partial =
            transcriber.transcribe(audio.data(), qsizetype(audio.size()), m_options.language, stale);
        decodedSize = audio.size();
        nextPartial = Clock::now() + std::chrono::milliseconds(kPartialIntervalMs);
        if (partial.stopped || partial.text == lastPartial)
            continue;
        lastPartial = partial.text;
        job->post(SpeechRecognitionResult{partial.text, false}, std::nullopt);
    }
    const WhisperTranscriber::Result final = transcriber.transcribe(
        audio.data(), qsizetype(audio.size()), m_options.language, [&] { return bool(job->cancelled); });
    if (final.stopped)
        return;
    qCDebug(lcWhisper, "final over %.2f s: \"%s\" no speech %.2f, log prob %.2f, level %.1f dB",
            double(audio.size()) / LogMel::kSampleRate, qPrintable(final.text), final.noSpeech,
            final.meanLogProb, final.levelDb);
    job->post(SpeechRecognitionResult{final.text, true}, std::nullopt);
}
