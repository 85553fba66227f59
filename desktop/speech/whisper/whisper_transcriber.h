// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/speech/whisper/log_mel.h"
#include "desktop/speech/whisper/whisper_model.h"
#include "desktop/speech/whisper/whisper_tokenizer.h"

#include <QString>

#include <memory>
#include <vector>

// One model folder made into text: the front end, the model, the tokenizer and greedy
// decoding with the key/value cache. Not thread-safe: one transcription at a time.
class WhisperTranscriber {
public:
    // The encoder runs over the spoken length plus this much of the padding it was trained
    // with (30 s of it would multiply the cost of a short request for no gain in accuracy).
    static constexpr int kPaddingFrames = 100;
    static constexpr int kMinimumFrames = 1000;
    // The longest stretch decoded in one go: the encoder's 30 s. Longer audio is decoded
    // window by window and the texts are joined.
    static constexpr int kWindowSamples = 30 * LogMel::kSampleRate;
    // Below this, there is nothing to transcribe (a tap of the key).
    static constexpr int kMinimumSamples = LogMel::kSampleRate / 10;
    // Audio whose loudest 30 ms stay below this level (dB below full scale) is silence.
    static constexpr double kSilenceLevelDb = -50.0;
    // A decoding whose first step gives the no-speech token at least this probability is
    // taken as no speech when its words are not confident either (mean log probability
    // below kLowConfidence), and at once above kCertainNoSpeech. Measured with whisper-tiny:
    // white noise 0.43-0.55 with -2.4 to -2.8 (where it says "the"), real speech at most
    // 0.29 with -0.1 to -0.7.
    static constexpr double kNoSpeechProbability = 0.3;
    static constexpr double kLowConfidence = -1.0;
    static constexpr double kCertainNoSpeech = 0.85;

    struct Result {
        QString text;
        QString language;         // the code decoded in
        double noSpeech = 0.0;    // probability of the no-speech token at the first step
        double meanLogProb = 0.0; // over the text's tokens
        double levelDb = -120.0;  // loudest 30 ms
        bool stopped = false;     // the stop function ended it; text is incomplete
        bool silent = false;      // judged to hold no speech: text is empty
    };

    bool load(const QString& folder, QString* error);
    // Padding frames after the speech (default kPaddingFrames); a negative value pads to the
    // full 30 s. For the benchmark's comparison.
    void setPaddingFrames(int frames) { m_paddingFrames = frames; }
    // The encoder sees at least this many frames (speech and padding); for the benchmark.
    void setMinimumFrames(int frames) { m_minimumFrames = frames; }
    const WhisperModel& model() const { return m_model; }
    const WhisperTokenizer& tokenizer() const { return m_tokenizer; }

    // `language` is a code ("en") or "auto". `stop` is polled between layers and tokens.
    Result transcribe(const qint16* samples, qsizetype count, const QString& language,
                      const WhisperModel::Stop& stop) const;

    // The loudest 30 ms of the audio, in dB below full scale (-120 for no audio).
    static double peakLevelDb(const qint16* samples, qsizetype count);

private:
    Result transcribeWindow(const qint16* samples, qsizetype count, const QString& language,
                            const WhisperModel::Stop& stop) const;

    WhisperModel m_model;
    WhisperTokenizer m_tokenizer;
    std::unique_ptr<LogMel> m_mel;
    int m_paddingFrames = kPaddingFrames;
    int m_minimumFrames = kMinimumFrames;
    std::vector<int> m_suppress;      // never chosen
    std::vector<int> m_suppressFirst; // not chosen as the first token
};
