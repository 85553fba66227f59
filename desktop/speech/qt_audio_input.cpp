// SPDX-License-Identifier: MIT
#include "desktop/speech/qt_audio_input.h"
#include "desktop/speech/speech_log.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QPointer>

#include <cstring>
#include <vector>

// Reads the device on the audio thread and hands on 16 kHz mono buffers.
class QtAudioCapture : public QObject {
public:
    explicit QtAudioCapture(QtAudioInput* owner) : m_owner(owner) {}

    std::optional<DictationError> open(const QAudioDevice& device)
    {
        close();
        QAudioFormat format;
        format.setSampleRate(AudioInput::kSampleRate);
        format.setChannelCount(AudioInput::kChannels);
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(format))
            format = device.preferredFormat();
        if (!format.isValid())
            return error(2, QStringLiteral("The microphone offers no usable audio format"));
        m_format = format;
        m_position = 0.0;
        m_pending.clear();
        m_out.clear();
        m_source = new QAudioSource(device, format, this);
        m_source->setBufferSize(format.bytesForFrames(AudioInput::kBufferFrames * 2));
        m_io = m_source->start();
        if (!m_io || m_source->error() != QAudio::NoError) {
            const QString why = describe(m_source->error());
            close();
            return error(3, QStringLiteral("The microphone could not be opened: %1").arg(why));
        }
        connect(m_io, &QIODevice::readyRead, this, &QtAudioCapture::read);
        return std::nullopt;
    }

    void close()
    {
        if (m_source) {
            read();
            // The last, shorter buffer of the recording.
            if (!m_out.empty())
                m_owner->deliver(m_out.data(), qsizetype(m_out.size()));
            m_out.clear();
            m_source->stop();
            delete m_source;
        }
        m_source = nullptr;
        m_io = nullptr;
    }

private:
    static DictationError error(int code, const QString& text)
    {
        return DictationError{QString::fromLatin1(QtAudioInput::kErrorDomain), code, text};
    }

    static QString describe(QAudio::Error e)
    {
        switch (e) {
        case QAudio::OpenError: return QStringLiteral("the device is busy or access was refused");
        case QAudio::IOError: return QStringLiteral("reading from the device failed");
        case QAudio::FatalError: return QStringLiteral("the audio system is not available");
        default: return QStringLiteral("unknown error");
        }
    }

    // Mono value of one frame in [-1, 1].
    float frameValue(const char* frame) const
    {
        const int channels = m_format.channelCount();
        const int bytes = m_format.bytesPerSample();
        float sum = 0;
        for (int c = 0; c < channels; ++c) {
            const char* p = frame + c * bytes;
            switch (m_format.sampleFormat()) {
            case QAudioFormat::UInt8: sum += (quint8(*p) - 128) / 128.0f; break;
            case QAudioFormat::Int16: {
                qint16 v;
                std::memcpy(&v, p, 2);
                sum += v / 32768.0f;
                break;
            }
            case QAudioFormat::Int32: {
                qint32 v;
                std::memcpy(&v, p, 4);
                sum += float(v / 2147483648.0);
                break;
            }
            case QAudioFormat::Float: {
                float v;
                std::memcpy(&v, p, 4);
                sum += v;
                break;
            }
            default: break;
            }
        }
        return channels > 0 ? sum / float(channels) : 0.0f;
    }

    void push(float value)
    {
        const float clamped = std::max(-1.0f, std::min(1.0f, value));
        m_out.push_back(qint16(clamped * 32767.0f));
        if (qsizetype(m_out.size()) == AudioInput::kBufferFrames) {
            m_owner->deliver(m_out.data(), qsizetype(m_out.size()));
            m_out.clear();
        }
    }

    void read()
    {
        if (!m_io)
            return;
        m_pending.append(m_io->readAll());
        const int frameBytes = m_format.bytesPerFrame();
        if (frameBytes <= 0)
            return;
        const qsizetype frames = m_pending.size() / frameBytes;
        const bool direct = m_format.sampleRate() == AudioInput::kSampleRate &&
            m_format.channelCount() == 1 && m_format.sampleFormat() == QAudioFormat::Int16;
        if (direct) {
            for (qsizetype i = 0; i < frames; ++i) {
                qint16 v;
                std::memcpy(&v, m_pending.constData() + i * 2, 2);
                m_out.push_back(v);
                if (qsizetype(m_out.size()) == AudioInput::kBufferFrames) {
                    m_owner->deliver(m_out.data(), qsizetype(m_out.size()));
                    m_out.clear();
                }
            }
        } else {
            // Linear interpolation from the device rate down (or up) to 16 kHz.
            const double step = double(m_format.sampleRate()) / AudioInput::kSampleRate;
            for (qsizetype i = 0; i < frames; ++i) {
                const float value = frameValue(m_pending.constData() + i * frameBytes);
                while (m_position <= 1.0) {
                    push(m_previous + float(m_position) * (value - m_previous));
                    m_position += step;
                }
                m_position -= 1.0;
                m_previous = value;
            }
        }
        m_pending.remove(0, frames * frameBytes);
    }

    QtAudioInput* m_owner;
    QAudioFormat m_format;
    QAudioSource* m_source = nullptr;
    QIODevice* m_io = nullptr;
    QByteArray m_pending;
    std::vector<qint16> m_out;
    double m_position = 0.0;
    float m_previous = 0.0f;
};

QtAudioInput::QtAudioInput()
{
    m_thread.setObjectName(QStringLiteral("audio input"));
    m_capture = new QtAudioCapture(this);
    m_capture->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_capture, &QObject::deleteLater);
    m_thread.start();
}

QtAudioInput::~QtAudioInput()
{
    stop();
    m_thread.quit();
    m_thread.wait();
}

void QtAudioInput::installTap(Tap tap)
{
    std::lock_guard lock(m_tapMutex);
    m_tap = std::move(tap);
}

void QtAudioInput::removeTap()
{
    std::lock_guard lock(m_tapMutex);
    m_tap = nullptr;
}

void QtAudioInput::deliver(const qint16* samples, qsizetype frames)
{
    std::lock_guard lock(m_tapMutex);
    if (m_tap)
        m_tap(samples, frames);
}

std::optional<DictationError> QtAudioInput::start()
{
    stop();
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
        qCInfo(lcSpeech) << "no audio input device (is PulseAudio or PipeWire running?)";
        return DictationError{QString::fromLatin1(kErrorDomain), 1,
                              QStringLiteral("No microphone is connected")};
    }
    std::optional<DictationError> error;
    QMetaObject::invokeMethod(
        m_capture, [this, device, &error] { error = m_capture->open(device); }, Qt::BlockingQueuedConnection);
    m_running = !error;
    return error;
}

void QtAudioInput::stop()
{
    if (!m_running)
        return;
    QMetaObject::invokeMethod(m_capture, [this] { m_capture->close(); }, Qt::BlockingQueuedConnection);
    m_running = false;
}

bool QtAudioInput::canOpen()
{
    if (m_running)
        return true;
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return false;
    // Open and close at once, with no tap: nothing is recorded.
    Tap saved;
    {
        std::lock_guard lock(m_tapMutex);
        saved = std::exchange(m_tap, nullptr);
    }
    std::optional<DictationError> error;
    QMetaObject::invokeMethod(
        m_capture,
        [this, device, &error] {
            error = m_capture->open(device);
            m_capture->close();
        },
        Qt::BlockingQueuedConnection);
    {
        std::lock_guard lock(m_tapMutex);
        m_tap = std::move(saved);
    }
    return !error;
}
