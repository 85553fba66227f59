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
// Two decoders listen to every recording on the worker thread: the free language model and
// a grammar of the requests people speak to an assistant (commands.gram). The grammar's
// words are taken when the recording matches it with a score close to the free model's;
// otherwise the free model's words (chooseTranscript() below).
//
// The cepstral mean (the recording channel's average spectrum, which the acoustic model
// expects to be subtracted) is estimated from the recording itself: decoding waits until
// its first kCmnEstimateFrames voiced frames (about 0.6 s of speech) have been through a
// front end of their own, or until the audio ends, and then starts with that estimate.
// Partial results therefore begin once the estimate is ready. No recording depends on the
// ones before it.
//
// One worker thread owns the decoders for the life of the recogniser. The model (about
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

    // Voiced 10 ms frames the cepstral mean is estimated from before decoding starts.
    static constexpr int kCmnEstimateFrames = 60;
    // Fewer voiced frames than this (a very short or silent recording) give no usable
    // estimate: the model's default is used.
    static constexpr int kCmnMinimumFrames = 10;
    // Decoding starts after this much audio even if the estimate still lacks frames, so a
    // quiet speaker still sees partial results.
    static constexpr int kCmnEstimateMaxSamples = 3 * 16000;
    // The grammar's result is taken when its path score per frame is at most this much
    // below the free model's (both decoders score every senone of every frame, so their
    // scores are comparable). Measured on this model: sentences of the grammar lie above
    // -8, real speech outside it far below (-20 to -60).
    static constexpr double kGrammarMarginPerFrame = -8.0;

    struct Options {
        // Estimate the cepstral mean from each recording (otherwise the model's default).
        bool estimateCepstralMean = true;
        // The command grammar (JSGF) and its extra pronunciations; empty: free model only.
        QString grammarPath;
        QString pronunciationsPath;
        // The free search's limit of active HMMs per frame. With the library's default
        // (30000) the start of an utterance is slow (the whole lexicon tree is entered),
        // which after the estimate's wait shows at the key's release; 3000 decodes the
        // test recordings as well (one word more or less in a hundred) in 30 % less time.
        int maxHmmsPerFrame = 3000;
    };
    // The estimate and the installed command grammar.
    static Options defaultOptions();
    // The model's default cepstral mean and the free model alone; for comparisons.
    static Options plainOptions() { return Options{false, {}, {}, 30000}; }
    // Where commands.gram and commands.dict are: installed beside the program, or the
    // source tree when run from a build folder. Empty when neither has them.
    static QString commandGrammarDir();

    explicit PocketSphinxRecognizer(QString modelDir = QString::fromLatin1(kDefaultModelDir),
                                    int unloadAfterIdleMs = kUnloadAfterIdleMs,
                                    Options options = defaultOptions());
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
    bool isReady() const override { return m_loaded; }
    // Whether the command grammar loaded with the model (false before the first load, or
    // when the grammar could not be used; grammarError() says why).
    bool grammarLoaded() const { return m_grammarLoaded; }
    QString grammarError() const;

    // For the home window: which recogniser and model listen, e.g. "PocketSphinx, en-us
    // model with command grammar".
    QString description() const override;
    // The same before any model is loaded: from the model folder and the options alone.
    static QString describe(const QString& modelDir, const Options& options);

    struct Hypothesis {
        QString text;
        int score = 0; // path score, the decoder's log units
    };
    // The choice between the grammar's hypothesis and the free model's over `frames`
    // frames: the grammar's when it reached the end of a sentence (non-empty) and its score
    // is within kGrammarMarginPerFrame per frame of the free model's.
    static bool grammarWins(const Hypothesis& grammar, const Hypothesis& free, int frames);

    using Job = SpeechRecognitionJob;

private:
    void run();

    QString m_modelDir;
    int m_unloadAfterIdleMs = kUnloadAfterIdleMs;
    Options m_options;
    std::atomic<bool> m_grammarLoaded{false};
    mutable std::mutex m_grammarErrorMutex;
    QString m_grammarError;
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
