// SPDX-License-Identifier: MIT
#include "desktop/speech/pocketsphinx_recognizer.h"
#include "desktop/speech/speech_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// How long the worker waits for audio before looking at cancellation again.
constexpr int kTakeTimeoutMs = 50;

} // namespace

struct PocketSphinxRecognizer::Job {
    std::shared_ptr<SpeechRecognitionRequest> request;
    ResultHandler handler;
    std::atomic<bool> cancelled{false};
};

namespace {

class PocketSphinxTask : public SpeechRecognitionTask {
public:
    explicit PocketSphinxTask(std::shared_ptr<PocketSphinxRecognizer::Job> job) : m_job(std::move(job)) {}
    ~PocketSphinxTask() override { cancel(); }
    void cancel() override
    {
        if (m_job->cancelled.exchange(true))
            return;
        m_job->request->wake();
    }

private:
    std::shared_ptr<PocketSphinxRecognizer::Job> m_job;
};

// Queues one call of the job's handler on the main thread, unless the job is cancelled
// by the time it runs.
void post(const std::shared_ptr<PocketSphinxRecognizer::Job>& job,
          std::optional<SpeechRecognitionResult> result, std::optional<QString> error)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [job, result = std::move(result), error = std::move(error)] {
            if (job->cancelled || !job->handler)
                return;
            // Copied: the handler may cancel and destroy the task that owns the job.
            const auto handler = job->handler;
            handler(result, error);
        },
        Qt::QueuedConnection);
}

QString modelFile(const QString& dir, const char* name)
{
    return QDir(dir).filePath(QString::fromLatin1(name));
}

} // namespace

bool PocketSphinxRecognizer::modelPresent(const QString& modelDir)
{
    return QFileInfo(modelFile(modelDir, "en-us")).isDir() &&
        QFileInfo(modelFile(modelDir, "en-us.lm.bin")).isFile() &&
        QFileInfo(modelFile(modelDir, "cmudict-en-us.dict")).isFile();
}

PocketSphinxRecognizer::PocketSphinxRecognizer(QString modelDir, int unloadAfterIdleMs)
    : m_modelDir(std::move(modelDir)), m_unloadAfterIdleMs(unloadAfterIdleMs)
{
    m_modelPresent = modelPresent(m_modelDir);
    if (m_modelPresent)
        m_worker = std::thread([this] { run(); });
    else
        qCInfo(lcSpeech).noquote() << "no speech model in" << m_modelDir
                                   << "(Debian package pocketsphinx-en-us)";
}

PocketSphinxRecognizer::~PocketSphinxRecognizer()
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

bool PocketSphinxRecognizer::isAvailable() const
{
    return m_modelPresent && !m_loadFailed;
}

bool PocketSphinxRecognizer::waitUntilLoaded()
{
    {
        std::lock_guard lock(m_mutex);
        m_loadWanted = true;
    }
    m_wake.notify_all();
    while (isAvailable() && !m_loaded)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return isAvailable();
}

std::unique_ptr<SpeechRecognitionTask>
PocketSphinxRecognizer::recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                        ResultHandler handler)
{
    auto job = std::make_shared<Job>();
    job->request = request ? std::move(request) : std::make_shared<SpeechRecognitionRequest>();
    job->handler = std::move(handler);
    if (!isAvailable()) {
        post(job, std::nullopt, QStringLiteral("Speech recognition is not available"));
        return std::make_unique<PocketSphinxTask>(job);
    }
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(job);
    }
    m_wake.notify_all();
    return std::make_unique<PocketSphinxTask>(job);
}

namespace {

struct Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    ~Decoder()
    {
        if (ps)
            ps_free(ps);
        if (config)
            cmd_ln_free_r(config);
    }
};

std::unique_ptr<Decoder> loadDecoder(const QString& modelDir)
{
    auto decoder = std::make_unique<Decoder>();
    const QByteArray hmm = QFile::encodeName(modelFile(modelDir, "en-us"));
    const QByteArray lm = QFile::encodeName(modelFile(modelDir, "en-us.lm.bin"));
    const QByteArray dict = QFile::encodeName(modelFile(modelDir, "cmudict-en-us.dict"));
    // No flat-lexicon second pass: it runs over the whole utterance when the audio ends
    // (about 60 ms per second of speech here), which would hold the final result of a
    // longer request well past the key's release; the tree search's result is as good on
    // short requests.
    decoder->config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                    dict.constData(), "-fwdflat", "no", "-logfn", "/dev/null", nullptr);
    if (decoder->config)
        decoder->ps = ps_init(decoder->config);
    if (!decoder->ps)
        return nullptr;
    return decoder;
}

// The decoder's tables are many small allocations; hand the freed pages back to the
// system instead of keeping them in the allocator.
void releaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace

void PocketSphinxRecognizer::run()
{
    std::unique_ptr<Decoder> decoder;
    feat_t* features = nullptr;
    std::vector<mfcc_t> initialMean;

    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(m_mutex);
            const auto ready = [&] { return m_quit || !m_jobs.empty() || (m_loadWanted && !decoder); };
            if (!decoder) {
                m_wake.wait(lock, ready);
            } else if (!m_wake.wait_for(lock, std::chrono::milliseconds(m_unloadAfterIdleMs), ready)) {
                m_loadWanted = false;
                lock.unlock();
                m_loaded = false;
                features = nullptr;
                initialMean.clear();
                decoder.reset();
                releaseFreedMemory();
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
        if (!decoder) {
            decoder = loadDecoder(m_modelDir);
            if (!decoder) {
                qCInfo(lcSpeech).noquote() << "PocketSphinx could not load the model in" << m_modelDir;
                m_loadFailed = true;
                std::deque<std::shared_ptr<Job>> jobs;
                {
                    std::lock_guard lock(m_mutex);
                    jobs.swap(m_jobs);
                }
                if (job)
                    jobs.push_front(job);
                for (const auto& failed : jobs)
                    post(failed, std::nullopt, QStringLiteral("Speech recognition is not available"));
                return;
            }
            // Cepstral mean normalisation adapts during an utterance and would carry over
            // into the next one, so a recording's transcript would depend on the recordings
            // before it. Each utterance starts from the model's initial estimate instead.
            features = ps_get_feat(decoder->ps);
            if (features && features->cmn_struct) {
                initialMean.resize(size_t(feat_cepsize(features)));
                cmn_live_get(features->cmn_struct, initialMean.data());
            }
            m_loaded = true;
        }
        if (!job || job->cancelled)
            continue;
        ps_decoder_t* ps = decoder->ps;
        if (!initialMean.empty())
            cmn_live_set(features->cmn_struct, initialMean.data());
        if (ps_start_utt(ps) < 0) {
            post(job, std::nullopt, QStringLiteral("The speech decoder could not start"));
            continue;
        }
        QString lastHyp;
        int sinceHyp = 0;
        bool ended = false;
        while (!job->cancelled && !ended) {
            {
                std::lock_guard lock(m_mutex);
                if (m_quit)
                    job->cancelled = true;
            }
            const std::vector<qint16> samples = job->request->take(kTakeTimeoutMs, &ended);
            // Decoded in slices, so a cancel is noticed quickly even with a long backlog.
            for (size_t at = 0; at < samples.size() && !job->cancelled; at += kPartialEverySamples) {
                const size_t n = std::min<size_t>(kPartialEverySamples, samples.size() - at);
                ps_process_raw(ps, samples.data() + at, n, FALSE, FALSE);
                sinceHyp += int(n);
                if (sinceHyp < kPartialEverySamples || !job->request->shouldReportPartialResults)
                    continue;
                sinceHyp = 0;
                int32 score = 0;
                const char* hyp = ps_get_hyp(ps, &score);
                const QString text = hyp ? QString::fromUtf8(hyp) : QString();
                if (text != lastHyp) {
                    lastHyp = text;
                    post(job, SpeechRecognitionResult{text, false}, std::nullopt);
                }
            }
        }
        ps_end_utt(ps);
        if (job->cancelled)
            continue;
        int32 score = 0;
        const char* hyp = ps_get_hyp(ps, &score);
        post(job, SpeechRecognitionResult{hyp ? QString::fromUtf8(hyp) : QString(), true}, std::nullopt);
    }
}
