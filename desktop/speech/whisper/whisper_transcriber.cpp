// SPDX-License-Identifier: MIT
#include "desktop/speech/whisper/whisper_transcriber.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <torch/torch.h>

#include <algorithm>
#include <cmath>

namespace {

// Text tokens per second of audio that decoding may produce at most (speech has about 4);
// a model that loops on a phrase is stopped there.
constexpr double kMaxTokensPerSecond = 10.0;
constexpr int kMinTokenBudget = 16;
constexpr int kLevelWindowSamples = 480; // 30 ms

// The length of the repeated run when the tokens end with a run of at least
// kMinRepeatTokens that also comes right before it ("... a b c d a b c d"), else 0.
// Over an encoder window cut short of 30 s the model tends to say the utterance again and
// again instead of ending it; real speech seldom repeats itself word for word at once.
constexpr size_t kMinRepeatTokens = 3;

size_t repeatedTail(const std::vector<int>& tokens)
{
    const size_t n = tokens.size();
    for (size_t run = kMinRepeatTokens; 2 * run <= n; ++run)
        if (std::equal(tokens.end() - run, tokens.end(), tokens.end() - 2 * run))
            return run;
    return 0;
}

std::vector<int> intList(const QJsonValue& v)
{
    std::vector<int> out;
    for (const QJsonValue& e : v.toArray())
        out.push_back(e.toInt(-1));
    return out;
}

} // namespace

bool WhisperTranscriber::load(const QString& folder, QString* error)
{
    if (!m_tokenizer.load(folder, error) || !m_model.load(folder, error))
        return false;
    m_mel = std::make_unique<LogMel>(m_model.config().melBins);
    const QDir dir(folder);
    const QJsonObject generation = readJsonObject(dir.filePath(QStringLiteral("generation_config.json")));
    const QJsonObject config = readJsonObject(dir.filePath(QStringLiteral("config.json")));
    const auto list = [&](const char* key) {
        const QJsonValue v = generation.contains(QLatin1String(key)) ? generation.value(QLatin1String(key))
                                                                     : config.value(QLatin1String(key));
        return intList(v);
    };
    m_suppress = list("suppress_tokens");
    m_suppressFirst = list("begin_suppress_tokens");
    return true;
}

double WhisperTranscriber::peakLevelDb(const qint16* samples, qsizetype count)
{
    double peak = 0.0;
    for (qsizetype at = 0; at < count; at += kLevelWindowSamples / 2) {
        const qsizetype n = std::min<qsizetype>(kLevelWindowSamples, count - at);
        double sum = 0.0;
        for (qsizetype i = 0; i < n; ++i)
            sum += double(samples[at + i]) * samples[at + i];
        peak = std::max(peak, sum / double(n));
    }
    if (peak <= 0.0)
        return -120.0;
    return std::max(-120.0, 10.0 * std::log10(peak / (32768.0 * 32768.0)));
}

WhisperTranscriber::Result WhisperTranscriber::transcribe(const qint16* samples, qsizetype count,
                                                          const QString& language,
                                                          const WhisperModel::Stop& stop) const
{
    Result all;
    all.levelDb = peakLevelDb(samples, count);
    if (count < kMinimumSamples || all.levelDb < kSilenceLevelDb) {
        all.silent = true;
        return all;
    }
    QStringList texts;
    bool anySpeech = false;
    for (qsizetype at = 0; at < count; at += kWindowSamples) {
        const qsizetype n = std::min<qsizetype>(kWindowSamples, count - at);
        if (n < kMinimumSamples && at > 0)
            break;
        Result window = transcribeWindow(samples + at, n, language, stop);
        if (at == 0) {
            all.noSpeech = window.noSpeech;
            all.meanLogProb = window.meanLogProb;
            all.language = window.language;
        }
        if (window.stopped) {
            all.stopped = true;
            return all;
        }
        if (!window.silent && !window.text.isEmpty()) {
            anySpeech = true;
            texts << window.text;
        }
    }
    all.silent = !anySpeech;
    all.text = texts.join(QLatin1Char(' '));
    return all;
}

WhisperTranscriber::Result WhisperTranscriber::transcribeWindow(const qint16* samples, qsizetype count,
                                                                const QString& language,
                                                                const WhisperModel::Stop& stop) const
{
    c10::InferenceMode inference;
    Result r;
    r.levelDb = peakLevelDb(samples, count);
    if (r.levelDb < kSilenceLevelDb) {
        r.silent = true;
        return r;
    }
    const auto& config = m_model.config();
    torch::Tensor mel = m_mel->compute(samples, count);
    const int64_t frames = mel.size(1);
    int64_t padded =
        std::min<int64_t>(2 * config.audioPositions,
                          m_paddingFrames < 0 ? 2 * config.audioPositions : frames + m_paddingFrames);
    padded = std::min<int64_t>(2 * config.audioPositions, std::max<int64_t>(padded, m_minimumFrames));
    padded += padded % 2;
    if (padded > frames)
        mel =
            torch::cat({mel, torch::full({mel.size(0), padded - frames}, mel.max().item<float>() - 2.0f)}, 1);
    torch::Tensor audio = m_model.encode(mel, stop);
    if (!audio.defined()) {
        r.stopped = true;
        return r;
    }
    WhisperModel::Decoding state = m_model.startDecoding(audio);
    const WhisperTokenizer& t = m_tokenizer;

    // The first step after <|startoftranscript|> tells the no-speech probability and, for
    // automatic detection, the language.
    torch::Tensor first = m_model.decode(state, {t.startOfTranscript})[0];
    const torch::Tensor firstProbs = torch::softmax(first, -1);
    if (t.noSpeech >= 0 && t.noSpeech < firstProbs.size(0))
        r.noSpeech = firstProbs[t.noSpeech].item<double>();
    int languageToken = -1;
    if (language == QLatin1String("auto")) {
        const std::vector<int> candidates = t.languageTokens();
        float best = -std::numeric_limits<float>::infinity();
        for (int c : candidates)
            if (c < first.size(0) && first[c].item<float>() > best) {
                best = first[c].item<float>();
                languageToken = c;
            }
    } else {
        languageToken = t.languageToken(language);
    }
    r.language = t.languageOf(languageToken);
    std::vector<int> prompt;
    if (languageToken >= 0) // English-only models have no language token
        prompt.push_back(languageToken);
    if (t.transcribe >= 0)
        prompt.push_back(t.transcribe);
    prompt.push_back(t.noTimestamps);
    torch::Tensor logits = m_model.decode(state, prompt);
    torch::Tensor next = logits[logits.size(0) - 1];

    torch::Tensor suppress = torch::zeros({next.size(0)}, torch::kBool);
    for (int s : m_suppress)
        if (s >= 0 && s < next.size(0))
            suppress[s] = true;
    // Every special token except the end of text (timestamps included).
    if (t.endOfText + 1 < next.size(0))
        suppress.slice(0, t.endOfText + 1).fill_(true);
    torch::Tensor suppressFirst = suppress.clone();
    for (int s : m_suppressFirst)
        if (s >= 0 && s < next.size(0))
            suppressFirst[s] = true;

    const double seconds = double(count) / LogMel::kSampleRate;
    const int budget = std::min(config.textPositions - state.length - 1,
                                kMinTokenBudget + int(seconds * kMaxTokensPerSecond));
    std::vector<int> tokens;
    double logProbSum = 0.0;
    for (int step = 0; step < budget; ++step) {
        if (stop && stop()) {
            r.stopped = true;
            return r;
        }
        next.masked_fill_(step == 0 ? suppressFirst : suppress, -std::numeric_limits<float>::infinity());
        const int token = int(next.argmax().item<int64_t>());
        logProbSum += torch::log_softmax(next, -1)[token].item<double>();
        if (token == t.endOfText)
            break;
        tokens.push_back(token);
        if (const size_t repeated = repeatedTail(tokens)) {
            tokens.resize(tokens.size() - repeated);
            break;
        }
        next = m_model.decode(state, {token})[0];
    }
    r.meanLogProb = logProbSum / double(std::max<size_t>(1, tokens.size() + 1));
    r.text = t.decode(tokens).trimmed();
    r.silent = r.text.isEmpty() || r.noSpeech >= kCertainNoSpeech ||
        (r.noSpeech >= kNoSpeechProbability && r.meanLogProb < kLowConfidence);
    if (r.silent)
        r.text.clear();
    return r;
}
