// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <torch/types.h>

// Whisper's front end: 16 kHz samples to an 80 x frames log-mel spectrogram.
// A 400-sample (25 ms) periodic Hann window every 160 samples (10 ms), the audio padded by
// reflection at both ends; the power spectrum through Slaney-scaled mel filters (0-8 kHz,
// area-normalised, as librosa makes them); log10 with a floor of 1e-10, clipped to 8 below
// the maximum, then (x + 4) / 4. One frame per whole 160 samples.
class LogMel {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kFftSize = 400;
    static constexpr int kHop = 160;
    static constexpr int kBins = 80;

    explicit LogMel(int bins = kBins);

    // [bins, frames] float32. Fewer than kFftSize / 2 + 1 samples give zero frames.
    torch::Tensor compute(const qint16* samples, qsizetype count) const;

    // The mel filter bank, [bins, kFftSize / 2 + 1].
    const torch::Tensor& filters() const { return m_filters; }

private:
    int m_bins;
    torch::Tensor m_window;  // [kFftSize]
    torch::Tensor m_cosine;  // [kFftSize, kFftSize / 2 + 1]
    torch::Tensor m_sine;    // [kFftSize, kFftSize / 2 + 1]
    torch::Tensor m_filters; // [bins, kFftSize / 2 + 1]
};
