// SPDX-License-Identifier: MIT
#include "desktop/speech/whisper/log_mel.h"

#include <torch/torch.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
constexpr double kLinearStep = 200.0 / 3.0;
constexpr double kLogStartHz = 1000.0;
constexpr double kLogStartMel = kLogStartHz / kLinearStep;
const double kLogStep = std::log(6.4) / 27.0;

double hzToMel(double hz)
{
    return hz < kLogStartHz ? hz / kLinearStep : kLogStartMel + std::log(hz / kLogStartHz) / kLogStep;
}

double melToHz(double mel)
{
    return mel < kLogStartMel ? mel * kLinearStep : kLogStartHz * std::exp(kLogStep * (mel - kLogStartMel));
}

torch::Tensor melFilters(int bins)
{
    constexpr int kFreqs = LogMel::kFftSize / 2 + 1;
    const double top = hzToMel(LogMel::kSampleRate / 2.0);
    std::vector<double> edges(size_t(bins) + 2);
    for (size_t i = 0; i < edges.size(); ++i)
        edges[i] = melToHz(top * double(i) / double(bins + 1));
    torch::Tensor filters = torch::zeros({bins, kFreqs});
    auto f = filters.accessor<float, 2>();
    for (int m = 0; m < bins; ++m) {
        const double lo = edges[size_t(m)], mid = edges[size_t(m) + 1], hi = edges[size_t(m) + 2];
        const double norm = 2.0 / (hi - lo);
        for (int k = 0; k < kFreqs; ++k) {
            const double hz = double(k) * LogMel::kSampleRate / LogMel::kFftSize;
            const double rising = (hz - lo) / (mid - lo);
            const double falling = (hi - hz) / (hi - mid);
            f[m][k] = float(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

} // namespace

LogMel::LogMel(int bins) : m_bins(bins)
{
    constexpr int kFreqs = kFftSize / 2 + 1;
    m_window = torch::empty({kFftSize});
    m_cosine = torch::empty({kFftSize, kFreqs});
    m_sine = torch::empty({kFftSize, kFreqs});
    auto w = m_window.accessor<float, 1>();
    auto c = m_cosine.accessor<float, 2>();
    auto s = m_sine.accessor<float, 2>();
    for (int n = 0; n < kFftSize; ++n) {
        w[n] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize));
        for (int k = 0; k < kFreqs; ++k) {
            const double angle = 2.0 * std::numbers::pi * double((qint64(n) * k) % kFftSize) / kFftSize;
            c[n][k] = float(std::cos(angle));
            s[n][k] = float(std::sin(angle));
        }
    }
    m_filters = melFilters(bins);
}

torch::Tensor LogMel::compute(const qint16* samples, qsizetype count) const
{
    constexpr qsizetype kPad = kFftSize / 2;
    const qsizetype frames = count / kHop;
    if (count <= kPad || frames == 0)
        return torch::zeros({m_bins, 0});
    torch::Tensor audio = torch::empty({count});
    float* a = audio.data_ptr<float>();
    for (qsizetype i = 0; i < count; ++i)
        a[i] = float(samples[i]) / 32768.0f;
    // Reflection padding (the sample at the edge is not repeated), as a centred STFT does.
    torch::Tensor padded = torch::cat(
        {audio.slice(0, 1, kPad + 1).flip(0), audio, audio.slice(0, count - kPad - 1, count - 1).flip(0)});
    torch::Tensor windows = padded.unfold(0, kFftSize, kHop).slice(0, 0, frames) * m_window; // [frames, n]
    torch::Tensor re = windows.matmul(m_cosine);
    torch::Tensor im = windows.matmul(m_sine);
    torch::Tensor power = re * re + im * im;                          // [frames, freqs]
    torch::Tensor mel = m_filters.matmul(power.t()).clamp_min(1e-10); // [bins, frames]
    torch::Tensor logMel = mel.log10();
    logMel = torch::maximum(logMel, logMel.max() - 8.0);
    return ((logMel + 4.0) / 4.0).contiguous();
}
