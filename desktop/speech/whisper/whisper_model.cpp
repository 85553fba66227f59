// SPDX-License-Identifier: MIT
#include "desktop/speech/whisper/whisper_model.h"

#include "desktop/speech/whisper/safetensors.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <torch/torch.h>

#include <cmath>
#include <map>

namespace {

constexpr double kNormEpsilon = 1e-5;

class Weights {
public:
    Weights(std::map<std::string, torch::Tensor> tensors) : m_tensors(std::move(tensors)) {}

    // The weight `name` of the given shape; records the first missing or misshapen one.
    torch::Tensor take(const std::string& name, std::vector<int64_t> shape)
    {
        auto it = m_tensors.find(name);
        if (it == m_tensors.end()) {
            note(QStringLiteral("the weight %1 is missing").arg(QString::fromStdString(name)));
            return torch::zeros(shape);
        }
        if (it->second.sizes().vec() != shape) {
            note(QStringLiteral("the weight %1 has the wrong shape").arg(QString::fromStdString(name)));
            return torch::zeros(shape);
        }
        torch::Tensor t = std::move(it->second);
        m_tensors.erase(it);
        return t;
    }
    bool has(const std::string& name) const { return m_tensors.count(name) > 0; }
    QString error() const { return m_error; }

private:
    void note(const QString& why)
    {
        if (m_error.isEmpty())
            m_error = why;
    }
    std::map<std::string, torch::Tensor> m_tensors;
    QString m_error;
};

} // namespace

QJsonObject readJsonObject(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool WhisperModel::load(const QString& folder, QString* error)
{
    const QDir dir(folder);
    QFile configFile(dir.filePath(QStringLiteral("config.json")));
    if (!configFile.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(configFile.fileName(), configFile.errorString());
        return false;
    }
    const QJsonObject json = QJsonDocument::fromJson(configFile.readAll()).object();
    const auto integer = [&](const char* key, int fallback) {
        return json.value(QLatin1String(key)).toInt(fallback);
    };
    Config c;
    c.melBins = integer("num_mel_bins", 80);
    c.width = integer("d_model", 0);
    c.encoderLayers = integer("encoder_layers", 0);
    c.encoderHeads = integer("encoder_attention_heads", 0);
    c.decoderLayers = integer("decoder_layers", 0);
    c.decoderHeads = integer("decoder_attention_heads", 0);
    c.vocabulary = integer("vocab_size", 0);
    c.audioPositions = integer("max_source_positions", 1500);
    c.textPositions = integer("max_target_positions", 448);
    const int ffn = integer("encoder_ffn_dim", 4 * c.width);
    const int decoderFfn = integer("decoder_ffn_dim", 4 * c.width);
    if (json.value(QLatin1String("model_type")).toString() != QLatin1String("whisper") || c.width <= 0 ||
        c.encoderHeads <= 0 || c.decoderHeads <= 0 || c.width % c.encoderHeads || c.width % c.decoderHeads ||
        c.encoderLayers <= 0 || c.decoderLayers <= 0 || c.vocabulary <= 0) {
        if (error)
            *error =
                QStringLiteral("%1 is not the configuration of a Whisper model").arg(configFile.fileName());
        return false;
    }

    QString readError;
    Weights w(SafeTensors::read(dir.filePath(QStringLiteral("model.safetensors")), &readError));
    if (!readError.isEmpty()) {
        if (error)
            *error = readError;
        return false;
    }
    const int64_t d = c.width;
    const auto attention = [&](const std::string& p, bool cross) {
        (void)cross;
        Attention a;
        a.q = w.take(p + "q_proj.weight", {d, d});
        a.qBias = w.take(p + "q_proj.bias", {d});
        a.k = w.take(p + "k_proj.weight", {d, d});
        a.v = w.take(p + "v_proj.weight", {d, d});
        a.vBias = w.take(p + "v_proj.bias", {d});
        a.out = w.take(p + "out_proj.weight", {d, d});
        a.outBias = w.take(p + "out_proj.bias", {d});
        return a;
    };
    const auto layer = [&](const std::string& p, bool decoder, int64_t hidden) {
        Layer l;
        l.self = attention(p + "self_attn.", false);
        l.norm1 = w.take(p + "self_attn_layer_norm.weight", {d});
        l.norm1Bias = w.take(p + "self_attn_layer_norm.bias", {d});
        if (decoder) {
            l.cross = attention(p + "encoder_attn.", true);
            l.crossNorm = w.take(p + "encoder_attn_layer_norm.weight", {d});
            l.crossNormBias = w.take(p + "encoder_attn_layer_norm.bias", {d});
        }
        l.fc1 = w.take(p + "fc1.weight", {hidden, d});
        l.fc1Bias = w.take(p + "fc1.bias", {hidden});
        l.fc2 = w.take(p + "fc2.weight", {d, hidden});
        l.fc2Bias = w.take(p + "fc2.bias", {d});
        l.norm2 = w.take(p + "final_layer_norm.weight", {d});
        l.norm2Bias = w.take(p + "final_layer_norm.bias", {d});
        return l;
    };

    m_config = c;
    m_conv1 = w.take("model.encoder.conv1.weight", {d, c.melBins, 3});
    m_conv1Bias = w.take("model.encoder.conv1.bias", {d});
    m_conv2 = w.take("model.encoder.conv2.weight", {d, d, 3});
    m_conv2Bias = w.take("model.encoder.conv2.bias", {d});
    m_audioPositions = w.take("model.encoder.embed_positions.weight", {c.audioPositions, d});
    m_encoder.clear();
    for (int i = 0; i < c.encoderLayers; ++i)
        m_encoder.push_back(layer("model.encoder.layers." + std::to_string(i) + ".", false, ffn));
    m_encoderNorm = w.take("model.encoder.layer_norm.weight", {d});
    m_encoderNormBias = w.take("model.encoder.layer_norm.bias", {d});
    m_tokenEmbedding = w.take("model.decoder.embed_tokens.weight", {c.vocabulary, d});
    m_textPositions = w.take("model.decoder.embed_positions.weight", {c.textPositions, d});
    m_decoder.clear();
    for (int i = 0; i < c.decoderLayers; ++i)
        m_decoder.push_back(layer("model.decoder.layers." + std::to_string(i) + ".", true, decoderFfn));
    m_decoderNorm = w.take("model.decoder.layer_norm.weight", {d});
    m_decoderNormBias = w.take("model.decoder.layer_norm.bias", {d});
    // The output projection is the token embedding (tied); a checkpoint that stores it
    // separately stores the same values.
    if (!w.error().isEmpty()) {
        if (error)
            *error =
                QStringLiteral("%1: %2").arg(dir.filePath(QStringLiteral("model.safetensors")), w.error());
        m_encoder.clear();
        m_decoder.clear();
        return false;
    }
    return true;
}

torch::Tensor WhisperModel::split(const torch::Tensor& x, int heads) const
{
    // [tokens, width] -> [heads, tokens, headWidth]
    return x.view({x.size(0), heads, m_config.width / heads}).transpose(0, 1);
}

torch::Tensor WhisperModel::attend(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v,
                                   int heads, bool causal) const
{
    // q, k, v: [heads, tokens, headWidth]; q already scaled.
    torch::Tensor scores = torch::matmul(q, k.transpose(1, 2));
    if (causal && q.size(1) > 1) {
        const int64_t tq = q.size(1), tk = k.size(1);
        // Query i (at absolute position tk - tq + i) sees keys up to that position.
        torch::Tensor mask = torch::ones({tq, tk}, torch::kBool).triu(tk - tq + 1);
        scores.masked_fill_(mask, -std::numeric_limits<float>::infinity());
    }
    torch::Tensor out = torch::matmul(torch::softmax(scores, -1), v); // [heads, tq, hw]
    return out.transpose(0, 1).reshape({q.size(1), int64_t(m_config.width)});
    (void)heads;
}

torch::Tensor WhisperModel::feedForward(const Layer& l, const torch::Tensor& x) const
{
    torch::Tensor h = torch::layer_norm(x, {m_config.width}, l.norm2, l.norm2Bias, kNormEpsilon);
    h = torch::gelu(torch::linear(h, l.fc1, l.fc1Bias));
    return x + torch::linear(h, l.fc2, l.fc2Bias);
}

torch::Tensor WhisperModel::encode(const torch::Tensor& mel, const Stop& stop) const
{
    const int heads = m_config.encoderHeads;
    const double scale = 1.0 / std::sqrt(double(m_config.width / heads));
    torch::Tensor x = mel.unsqueeze(0);
    x = torch::gelu(torch::conv1d(x, m_conv1, m_conv1Bias, 1, 1));
    x = torch::gelu(torch::conv1d(x, m_conv2, m_conv2Bias, 2, 1));
    x = x.squeeze(0).t(); // [positions, width]
    const int64_t positions = std::min<int64_t>(x.size(0), m_config.audioPositions);
    x = x.slice(0, 0, positions) + m_audioPositions.slice(0, 0, positions);
    for (const Layer& l : m_encoder) {
        if (stop && stop())
            return {};
        torch::Tensor h = torch::layer_norm(x, {m_config.width}, l.norm1, l.norm1Bias, kNormEpsilon);
        torch::Tensor q = split(torch::linear(h, l.self.q, l.self.qBias) * scale, heads);
        torch::Tensor k = split(torch::linear(h, l.self.k), heads);
        torch::Tensor v = split(torch::linear(h, l.self.v, l.self.vBias), heads);
        x = x + torch::linear(attend(q, k, v, heads, false), l.self.out, l.self.outBias);
        x = feedForward(l, x);
    }
    return torch::layer_norm(x, {m_config.width}, m_encoderNorm, m_encoderNormBias, kNormEpsilon);
}

WhisperModel::Decoding WhisperModel::startDecoding(const torch::Tensor& audio) const
{
    Decoding state;
    const int heads = m_config.decoderHeads;
    for (const Layer& l : m_decoder) {
        state.crossKeys.push_back(split(torch::linear(audio, l.cross.k), heads).contiguous());
        state.crossValues.push_back(
            split(torch::linear(audio, l.cross.v, l.cross.vBias), heads).contiguous());
        state.selfKeys.emplace_back();
        state.selfValues.emplace_back();
    }
    return state;
}

torch::Tensor WhisperModel::decode(Decoding& state, const std::vector<int>& tokens) const
{
    const int heads = m_config.decoderHeads;
    const double scale = 1.0 / std::sqrt(double(m_config.width / heads));
    const int64_t n = int64_t(tokens.size());
    torch::Tensor ids = torch::tensor(std::vector<int64_t>(tokens.begin(), tokens.end()), torch::kLong);
    torch::Tensor x =
        m_tokenEmbedding.index_select(0, ids) + m_textPositions.slice(0, state.length, state.length + n);
    for (size_t i = 0; i < m_decoder.size(); ++i) {
        const Layer& l = m_decoder[i];
        torch::Tensor h = torch::layer_norm(x, {m_config.width}, l.norm1, l.norm1Bias, kNormEpsilon);
        torch::Tensor q = split(torch::linear(h, l.self.q, l.self.qBias) * scale, heads);
        torch::Tensor k = split(torch::linear(h, l.self.k), heads);
        torch::Tensor v = split(torch::linear(h, l.self.v, l.self.vBias), heads);
        if (state.selfKeys[i].defined()) {
            k = torch::cat({state.selfKeys[i], k}, 1);
            v = torch::cat({state.selfValues[i], v}, 1);
        }
        state.selfKeys[i] = k;
        state.selfValues[i] = v;
        x = x + torch::linear(attend(q, k, v, heads, true), l.self.out, l.self.outBias);

        h = torch::layer_norm(x, {m_config.width}, l.crossNorm, l.crossNormBias, kNormEpsilon);
        q = split(torch::linear(h, l.cross.q, l.cross.qBias) * scale, heads);
        x = x +
            torch::linear(attend(q, state.crossKeys[i], state.crossValues[i], heads, false), l.cross.out,
                          l.cross.outBias);
        x = feedForward(l, x);
    }
    state.length += int(n);
    x = torch::layer_norm(x, {m_config.width}, m_decoderNorm, m_decoderNormBias, kNormEpsilon);
    return torch::linear(x, m_tokenEmbedding);
}
