// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/dictation_error.h"

#include <QtGlobal>

#include <functional>
#include <optional>

// A microphone: the default input device, recording 16 kHz mono signed 16-bit samples.
//
// The tap receives the recording in buffers of kBufferFrames frames (the last one of a
// recording may be shorter) on the audio thread; it must do no more than hand the
// samples on. start(), stop(), installTap(), removeTap() and isRunning() are called on
// the main thread. stop() and removeTap() return only once no tap call is running or
// will start, so the caller may free what the tap refers to.
class AudioInput {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kChannels = 1;
    static constexpr qsizetype kBufferFrames = 1024;

    using Tap = std::function<void(const qint16* samples, qsizetype frames)>;

    virtual ~AudioInput() = default;

    virtual bool isRunning() const = 0;
    // Replaces any tap already installed.
    virtual void installTap(Tap tap) = 0;
    virtual void removeTap() = 0;
    // Opens the device and starts recording; the error says why it could not (no input
    // device, device busy or refused).
    virtual std::optional<DictationError> start() = 0;
    virtual void stop() = 0;

    // Whether an input device exists and can be opened; used for the microphone
    // permission. Does not keep the device open.
    virtual bool canOpen() = 0;
};
