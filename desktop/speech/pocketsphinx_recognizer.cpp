// SPDX-License-Identifier: MIT
#include "desktop/speech/pocketsphinx_recognizer.h"
#include "desktop/dictation.h"
#include "desktop/speech/speech_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QTextStream>

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/fsg_model.h>
#include <sphinxbase/jsgf.h>

#include <functional>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// How long the worker waits for audio before looking at cancellation again.
constexpr int kTakeTimeoutMs = 50;
// The free model's language weight, which the grammar's transitions are scaled by too.
constexpr float kLanguageWeight = 6.5f;
constexpr const char* kGrammarFile = "commands.gram";
constexpr const char* kPronunciationsFile = "commands.dict";
constexpr const char* kGrammarSearch = "commands";

} // namespace

namespace {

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

QString PocketSphinxRecognizer::commandGrammarDir()
{
    // Installed: relative to the program, so the installation prefix may move; then the
    // source folder, for programs run from a build folder.
    QStringList candidates;
    if (QCoreApplication::instance())
        candidates << QDir(QCoreApplication::applicationDirPath())
                          .filePath(QStringLiteral(TOLVANE_SPEECH_DATA_FROM_BINDIR));
    candidates << QStringLiteral(TOLVANE_SPEECH_DATA_INSTALLED) << QStringLiteral(TOLVANE_SPEECH_SOURCE_DIR);
    for (const QString& dir : candidates)
        if (QFileInfo(modelFile(dir, kGrammarFile)).isFile())
            return QDir::cleanPath(dir);
    return QString();
}

PocketSphinxRecognizer::Options PocketSphinxRecognizer::defaultOptions()
{
    Options options;
    const QString dir = commandGrammarDir();
    if (!dir.isEmpty()) {
        options.grammarPath = modelFile(dir, kGrammarFile);
        options.pronunciationsPath = modelFile(dir, kPronunciationsFile);
    }
    return options;
}

bool PocketSphinxRecognizer::grammarWins(const Hypothesis& grammar, const Hypothesis& free, int frames)
{
    if (grammar.text.isEmpty() || frames <= 0)
        return false;
    return double(grammar.score) - double(free.score) >= kGrammarMarginPerFrame * frames;
}

PocketSphinxRecognizer::PocketSphinxRecognizer(QString modelDir, int unloadAfterIdleMs, Options options)
    : m_modelDir(std::move(modelDir)), m_unloadAfterIdleMs(unloadAfterIdleMs), m_options(std::move(options))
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

QString PocketSphinxRecognizer::grammarError() const
{
    std::lock_guard lock(m_grammarErrorMutex);
    return m_grammarError;
}

QString PocketSphinxRecognizer::describe(const QString& modelDir, const Options& options)
{
    QString text = QStringLiteral("PocketSphinx, %1 model").arg(QFileInfo(modelDir).fileName());
    if (!options.grammarPath.isEmpty())
        text += QStringLiteral(" with command grammar");
    return text;
}

QString PocketSphinxRecognizer::description() const
{
    return describe(m_modelDir, grammarError().isEmpty() ? m_options : plainOptions());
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
        job->post(std::nullopt, QString::fromLatin1(Dictation::kNotAvailableText));
        return std::make_unique<SpeechRecognitionJobTask>(job);
    }
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(job);
    }
    m_wake.notify_all();
    return std::make_unique<SpeechRecognitionJobTask>(job);
}

namespace {

struct Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder()
    {
        if (ps)
            ps_free(ps);
        if (config)
            cmd_ln_free_r(config);
    }
    feat_t* features() const { return ps ? ps_get_feat(ps) : nullptr; }
    PocketSphinxRecognizer::Hypothesis hypothesis() const
    {
        int32 score = 0;
        const char* hyp = ps_get_hyp(ps, &score);
        return {hyp ? QString::fromUtf8(hyp) : QString(), int(score)};
    }
};

std::unique_ptr<Decoder> loadFreeDecoder(const QString& modelDir, int maxHmmsPerFrame)
{
    auto decoder = std::make_unique<Decoder>();
    const QByteArray hmm = QFile::encodeName(modelFile(modelDir, "en-us"));
    const QByteArray lm = QFile::encodeName(modelFile(modelDir, "en-us.lm.bin"));
    const QByteArray dict = QFile::encodeName(modelFile(modelDir, "cmudict-en-us.dict"));
    // No flat-lexicon second pass: it runs over the whole utterance when the audio ends
    // (about 60 ms per second of speech here), which would hold the final result of a
    // longer request well past the key's release; the tree search's result is as good on
    // short requests.
    const QByteArray maxHmms = QByteArray::number(maxHmmsPerFrame);
    decoder->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(),
                                  "-dict", dict.constData(), "-fwdflat", "no", "-maxhmmpf",
                                  maxHmms.constData(), "-logfn", "/dev/null", nullptr);
    if (decoder->config)
        decoder->ps = ps_init(decoder->config);
    if (!decoder->ps)
        return nullptr;
    return decoder;
}

// The words of a JSGF grammar's public rule; empty with the reason in `error`.
QStringList grammarWords(const QString& path, logmath_t* logmath, QString* error)
{
    const QByteArray file = QFile::encodeName(path);
    jsgf_t* grammar = jsgf_parse_file(file.constData(), nullptr);
    if (!grammar) {
        *error = QStringLiteral("%1 could not be read as a JSGF grammar").arg(path);
        return {};
    }
    QStringList words;
    jsgf_rule_t* rule = jsgf_get_public_rule(grammar);
    fsg_model_t* fsg = rule ? jsgf_build_fsg(grammar, rule, logmath, kLanguageWeight) : nullptr;
    if (!fsg) {
        *error = QStringLiteral("%1 has no public rule").arg(path);
    } else {
        for (int i = 0; i < fsg_model_n_word(fsg); ++i)
            if (!fsg_model_is_filler(fsg, i))
                words << QString::fromUtf8(fsg_model_word_str(fsg, i));
        fsg_model_free(fsg);
    }
    jsgf_grammar_free(grammar);
    return words;
}

// Extra pronunciations: "word PHONES" per line, ';' starts a comment line.
QList<QPair<QString, QString>> readPronunciations(const QString& path)
{
    QList<QPair<QString, QString>> entries;
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entries;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        const qsizetype space = line.indexOf(u' ');
        if (space > 0)
            entries.append({line.left(space), line.mid(space + 1).simplified()});
    }
    return entries;
}

// The grammar decoder: the same acoustic model, a dictionary of only the grammar's words
// (their pronunciations taken from the free decoder's dictionary, plus the extra ones),
// and the grammar as its search. It scores every senone of every frame, as the free
// decoder effectively does, so the two decoders' path scores can be compared.
std::unique_ptr<Decoder> loadGrammarDecoder(const QString& modelDir,
                                            const PocketSphinxRecognizer::Options& options,
                                            ps_decoder_t* free, QString* error)
{
    const QStringList words = grammarWords(options.grammarPath, ps_get_logmath(free), error);
    if (words.isEmpty()) {
        if (error->isEmpty())
            *error = QStringLiteral("%1 has no words").arg(options.grammarPath);
        return nullptr;
    }
    auto decoder = std::make_unique<Decoder>();
    const QByteArray hmm = QFile::encodeName(modelFile(modelDir, "en-us"));
    decoder->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-dict", "/dev/null",
                                  "-compallsen", "yes", "-logfn", "/dev/null", nullptr);
    if (decoder->config)
        decoder->ps = ps_init(decoder->config);
    if (!decoder->ps) {
        *error = QStringLiteral("the grammar decoder could not start");
        return nullptr;
    }

    QHash<QString, int> variants; // pronunciations added per word
    QStringList missing;
    for (const QString& word : words) {
        for (int n = 1;; ++n) {
            const QByteArray key = (n == 1 ? word : QStringLiteral("%1(%2)").arg(word).arg(n)).toUtf8();
            char* phones = ps_lookup_word(free, key.constData());
            if (!phones)
                break;
            ps_add_word(decoder->ps, key.constData(), phones, FALSE);
            ckd_free(phones);
            variants[word] = n;
        }
        if (!variants.contains(word))
            missing << word;
    }
    for (const auto& [word, phones] : readPronunciations(options.pronunciationsPath)) {
        const int n = variants.value(word);
        const QByteArray key = (n == 0 ? word : QStringLiteral("%1(%2)").arg(word).arg(n + 1)).toUtf8();
        if (ps_add_word(decoder->ps, key.constData(), phones.toUtf8().constData(), FALSE) >= 0) {
            variants[word] = n + 1;
            missing.removeAll(word);
        }
    }
    if (!missing.isEmpty()) {
        *error = QStringLiteral("words of %1 are not in the dictionary: %2")
                     .arg(options.grammarPath, missing.join(QStringLiteral(", ")));
        return nullptr;
    }
    const QByteArray file = QFile::encodeName(options.grammarPath);
    if (ps_set_jsgf_file(decoder->ps, kGrammarSearch, file.constData()) < 0 ||
        ps_set_search(decoder->ps, kGrammarSearch) < 0) {
        *error = QStringLiteral("%1 could not be used as a search").arg(options.grammarPath);
        return nullptr;
    }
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

// Estimates a recording's cepstral mean from its first voiced frames with a front end of
// its own (the decoder's parameters, noise removal and voice activity detection), so the
// estimate is ready before the decoder sees the first frame. It lives as long as the
// decoder: like the decoder's own front end it keeps tracking the background noise from
// one recording to the next, which is what lets its voice activity detection leave the
// silence before the speech out of the estimate.
class CepstralMeanEstimate {
public:
    CepstralMeanEstimate(cmd_ln_t* config, int cepSize) : m_sum(size_t(cepSize), 0.0)
    {
        m_frontEnd = fe_init_auto_r(config);
    }
    // Starts the estimate of a new recording.
    void restart()
    {
        std::fill(m_sum.begin(), m_sum.end(), 0.0);
        m_frames = 0;
        if (m_frontEnd)
            fe_start_utt(m_frontEnd);
    }
    ~CepstralMeanEstimate()
    {
        if (m_frontEnd)
            fe_free(m_frontEnd);
    }
    CepstralMeanEstimate(const CepstralMeanEstimate&) = delete;
    CepstralMeanEstimate& operator=(const CepstralMeanEstimate&) = delete;

    bool valid() const { return m_frontEnd != nullptr; }
    int frames() const { return m_frames; }

    void add(const int16* samples, size_t count)
    {
        if (!m_frontEnd || count == 0)
            return;
        const int cepSize = int(m_sum.size());
        size_t remaining = count;
        int32 capacity = 0;
        fe_process_frames(m_frontEnd, nullptr, &remaining, nullptr, &capacity, nullptr);
        capacity += 1;
        mfcc_t** cep =
            static_cast<mfcc_t**>(ckd_calloc_2d(size_t(capacity), size_t(cepSize), sizeof(mfcc_t)));
        const int16* at = samples;
        remaining = count;
        while (remaining > 0) {
            int32 made = capacity;
            const size_t before = remaining;
            if (fe_process_frames(m_frontEnd, &at, &remaining, cep, &made, nullptr) < 0)
                break;
            accumulate(cep, made);
            if (remaining == before && made == 0)
                break;
        }
        ckd_free_2d(cep);
    }

    // The mean of the frames so far, or empty when there were too few.
    std::vector<mfcc_t> mean(int minimumFrames) const
    {
        if (m_frames < minimumFrames || m_frames == 0)
            return {};
        std::vector<mfcc_t> out(m_sum.size());
        for (size_t i = 0; i < m_sum.size(); ++i)
            out[i] = mfcc_t(m_sum[i] / m_frames);
        return out;
    }

private:
    void accumulate(mfcc_t** cep, int32 frames)
    {
        for (int32 f = 0; f < frames; ++f) {
            // Frames without energy carry no information about the channel (as in the
            // decoder's own live normalisation).
            if (cep[f][0] < 0)
                continue;
            for (size_t i = 0; i < m_sum.size(); ++i)
                m_sum[i] += double(cep[f][i]);
            m_frames += 1;
        }
    }

    fe_t* m_frontEnd = nullptr;
    std::vector<double> m_sum;
    int m_frames = 0;
};

using Job = SpeechRecognitionJob;
using Hypothesis = PocketSphinxRecognizer::Hypothesis;

void setMean(Decoder* decoder, const std::vector<mfcc_t>& mean)
{
    feat_t* features = decoder ? decoder->features() : nullptr;
    if (features && features->cmn_struct && !mean.empty() && size_t(feat_cepsize(features)) == mean.size())
        cmn_live_set(features->cmn_struct, mean.data());
}

// The transcript the two decoders agree to show at this point.
QString bestTranscript(const Decoder& free, const Decoder* grammar)
{
    const Hypothesis freeHyp = free.hypothesis();
    if (grammar) {
        const Hypothesis grammarHyp = grammar->hypothesis();
        if (PocketSphinxRecognizer::grammarWins(grammarHyp, freeHyp, ps_get_n_frames(free.ps)))
            return grammarHyp.text;
    }
    return freeHyp.text;
}

// Decodes one recording: waits for the cepstral-mean estimate (when asked to), then feeds
// both decoders as the audio streams in, reporting partial results, and posts the final
// one when the audio has ended.
void decodeJob(const std::shared_ptr<Job>& job, Decoder& free, Decoder* grammar,
               const std::vector<mfcc_t>& initialMean, CepstralMeanEstimate* estimator,
               const std::function<bool()>& quitting)
{
    constexpr size_t kSlice = PocketSphinxRecognizer::kPartialEverySamples;
    std::vector<int16> pending;
    bool ended = false;
    const auto takeAudio = [&] {
        if (quitting())
            job->cancelled = true;
        return job->request->take(kTakeTimeoutMs, &ended);
    };

    std::vector<mfcc_t> mean;
    if (estimator && estimator->valid()) {
        estimator->restart();
        // Fed in slices of the microphone's buffer size, so the estimate is the same
        // however the audio was batched on its way here.
        size_t estimated = 0;
        const auto reached = [&] {
            return estimator->frames() >= PocketSphinxRecognizer::kCmnEstimateFrames ||
                pending.size() >= size_t(PocketSphinxRecognizer::kCmnEstimateMaxSamples);
        };
        while (!job->cancelled && !reached()) {
            if (ended)
                break;
            const std::vector<qint16> samples = takeAudio();
            pending.insert(pending.end(), samples.begin(), samples.end());
            while (estimated < pending.size() && !reached()) {
                const size_t n = std::min(kSlice, pending.size() - estimated);
                if (n < kSlice && !ended)
                    break;
                estimator->add(pending.data() + estimated, n);
                estimated += n;
            }
        }
        mean = estimator->mean(PocketSphinxRecognizer::kCmnMinimumFrames);
    }
    if (job->cancelled)
        return;
    if (mean.empty())
        mean = initialMean;
    setMean(&free, mean);
    setMean(grammar, mean);

    if (ps_start_utt(free.ps) < 0 || (grammar && ps_start_utt(grammar->ps) < 0)) {
        job->post(std::nullopt, QStringLiteral("The speech decoder could not start"));
        return;
    }
    QString lastText;
    int sinceHyp = 0;
    // The audio that waited for the estimate is decoded in one go, with one partial result
    // at its end rather than one per slice.
    const auto feed = [&](const std::vector<int16>& samples, bool partialPerSlice) {
        // Decoded in slices, so a cancel is noticed quickly even with a long backlog.
        for (size_t at = 0; at < samples.size() && !job->cancelled; at += kSlice) {
            const size_t n = std::min(kSlice, samples.size() - at);
            ps_process_raw(free.ps, samples.data() + at, n, FALSE, FALSE);
            if (grammar)
                ps_process_raw(grammar->ps, samples.data() + at, n, FALSE, FALSE);
            sinceHyp += int(n);
            const bool last = at + n >= samples.size();
            if (sinceHyp < int(kSlice) || !job->request->shouldReportPartialResults ||
                (!partialPerSlice && !last))
                continue;
            sinceHyp = 0;
            const QString text = bestTranscript(free, grammar);
            if (text != lastText) {
                lastText = text;
                job->post(SpeechRecognitionResult{text, false}, std::nullopt);
            }
        }
    };
    feed(pending, false);
    pending.clear();
    while (!job->cancelled && !ended)
        feed(takeAudio(), true);
    ps_end_utt(free.ps);
    if (grammar)
        ps_end_utt(grammar->ps);
    if (job->cancelled)
        return;
    if (grammar && lcSpeech().isDebugEnabled()) {
        const Hypothesis f = free.hypothesis();
        const Hypothesis g = grammar->hypothesis();
        const int frames = ps_get_n_frames(free.ps);
        qCDebug(lcSpeech, "final over %d frames: grammar \"%s\" %d, free \"%s\" %d, %.1f per frame", frames,
                qPrintable(g.text), g.score, qPrintable(f.text), f.score,
                frames ? double(g.score - f.score) / frames : 0.0);
    }
    job->post(SpeechRecognitionResult{bestTranscript(free, grammar), true}, std::nullopt);
}

} // namespace

void PocketSphinxRecognizer::run()
{
    std::unique_ptr<Decoder> decoder;
    std::unique_ptr<Decoder> grammar;
    std::unique_ptr<CepstralMeanEstimate> estimator;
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
                m_grammarLoaded = false;
                initialMean.clear();
                estimator.reset();
                grammar.reset();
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
            decoder = loadFreeDecoder(m_modelDir, m_options.maxHmmsPerFrame);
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
                    failed->post(std::nullopt, QString::fromLatin1(Dictation::kNotAvailableText));
                return;
            }
            // Cepstral mean normalisation adapts during an utterance and would carry over
            // into the next one, so a recording's transcript would depend on the recordings
            // before it. Each utterance starts from its own estimate, or from the model's
            // initial one.
            feat_t* features = decoder->features();
            if (features && features->cmn_struct) {
                initialMean.resize(size_t(feat_cepsize(features)));
                cmn_live_get(features->cmn_struct, initialMean.data());
                if (m_options.estimateCepstralMean)
                    estimator = std::make_unique<CepstralMeanEstimate>(ps_get_config(decoder->ps),
                                                                       int(initialMean.size()));
            }
            if (!m_options.grammarPath.isEmpty()) {
                QString error;
                grammar = loadGrammarDecoder(m_modelDir, m_options, decoder->ps, &error);
                {
                    std::lock_guard lock(m_grammarErrorMutex);
                    m_grammarError = error;
                }
                if (!grammar)
                    qCInfo(lcSpeech, "command grammar not used: %s", qPrintable(error));
                m_grammarLoaded = grammar != nullptr;
            }
            m_loaded = true;
        }
        if (!job || job->cancelled)
            continue;
        decodeJob(job, *decoder, grammar.get(), initialMean, estimator.get(), [this] {
            std::lock_guard lock(m_mutex);
            return m_quit;
        });
    }
}
