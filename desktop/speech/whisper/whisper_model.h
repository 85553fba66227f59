// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonObject>
#include <QString>

#include <torch/types.h>

#include <functional>
#include <vector>

// The JSON object a model file (config.json, ...) holds; empty when it cannot be read.
QJsonObject readJsonObject(const QString& path);

// A Whisper encoder-decoder with the weights of a Hugging Face checkpoint
// (WhisperForConditionalGeneration in model.safetensors, shapes from config.json). Runs on
// the CPU in float32, one utterance at a time, without autograd.
class WhisperModel {
public:
    struct Config {
        int melBins = 80;
        int width = 0; // d_model
        int encoderLayers = 0;
        int encoderHeads = 0;
        int decoderLayers = 0;
        int decoderHeads = 0;
        int vocabulary = 0;
        int audioPositions = 1500; // encoder positions: 30 s at two mel frames each
        int textPositions = 448;
    };

    // Reads config.json and model.safetensors from the folder; false with `error` set when
    // a file is missing or a weight is absent or of the wrong shape.
    bool load(const QString& folder, QString* error);
    const Config& config() const { return m_config; }

    // Returns true to stop the work at the next layer or token.
    using Stop = std::function<bool()>;

    // The encoder's output [positions, width] for a log-mel spectrogram [melBins, frames]
    // (frames even, at most 2 x audioPositions). Undefined when stopped.
    torch::Tensor encode(const torch::Tensor& mel, const Stop& stop) const;

    // The decoder's state for one utterance: the cross-attention keys and values of the
    // encoder output and the self-attention cache of the tokens so far.
    struct Decoding {
        std::vector<torch::Tensor> crossKeys, crossValues;
        std::vector<torch::Tensor> selfKeys, selfValues; // [heads, tokens, headWidth]
        int length = 0;
    };
    Decoding startDecoding(const torch::Tensor& audio) const;
    // Runs `tokens` through the decoder after those already in `state` and returns the
    // logits [tokens, vocabulary] of each.
    torch::Tensor decode(Decoding& state, const std::vector<int>& tokens) const;

private:
    struct Attention {
        torch::Tensor q, qBias, k, v, vBias, out, outBias;
    };
    struct Layer {
        Attention self, cross;
        torch::Tensor norm1, norm1Bias, crossNorm, crossNormBias, norm2, norm2Bias;
        torch::Tensor fc1, fc1Bias, fc2, fc2Bias;
    };

    torch::Tensor attend(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v, int heads,
                         bool causal) const;
    torch::Tensor split(const torch::Tensor& x, int heads) const;
    torch::Tensor feedForward(const Layer& layer, const torch::Tensor& x) const;

    Config m_config;
    torch::Tensor m_conv1, m_conv1Bias, m_conv2, m_conv2Bias, m_audioPositions;
    torch::Tensor m_encoderNorm, m_encoderNormBias;
    std::vector<Layer> m_encoder, m_decoder;
    torch::Tensor m_tokenEmbedding, m_textPositions, m_decoderNorm, m_decoderNormBias;
};
