// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/audio_input.h"

#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>

class QtAudioCapture;

// The default input device through Qt Multimedia (QAudioSource), on a thread of its own.
// The device is opened at 16 kHz mono 16-bit when it offers that; otherwise in its
// preferred format, which is mixed down and resampled to 16 kHz on the audio thread.
class QtAudioInput : public AudioInput {
public:
    QtAudioInput();
    ~QtAudioInput() override;

    bool isRunning() const override { return m_running; }
    void installTap(Tap tap) override;
    void removeTap() override;
    std::optional<DictationError> start() override;
    void stop() override;
    bool canOpen() override;

    static constexpr const char* kErrorDomain = "AudioInput";

private:
    friend class QtAudioCapture;
    void deliver(const qint16* samples, qsizetype frames);

    QThread m_thread;
    QtAudioCapture* m_capture = nullptr; // lives on m_thread
    std::mutex m_tapMutex;
    Tap m_tap;
    std::atomic<bool> m_running{false};
};
