// SPDX-License-Identifier: MIT
#include "desktop/fake/fake_speech.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QtEndian>

#include <chrono>

// ---- FakeAudioInput

void FakeAudioInput::installTap(Tap tap)
{
    std::lock_guard lock(m_mutex);
    m_tap = std::move(tap);
}

void FakeAudioInput::removeTap()
{
    std::lock_guard lock(m_mutex);
    m_tap = nullptr;
}

bool FakeAudioInput::hasTap() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_tap);
}

std::optional<DictationError> FakeAudioInput::start()
{
    starts += 1;
    if (startError)
        return startError;
    m_running = true;
    return std::nullopt;
}

void FakeAudioInput::feed(const std::vector<qint16>& samples)
{
    std::lock_guard lock(m_mutex);
    if (!m_running || !m_tap)
        return;
    for (size_t at = 0; at < samples.size(); at += kBufferFrames) {
        const size_t frames = std::min<size_t>(kBufferFrames, samples.size() - at);
        m_tap(samples.data() + at, qsizetype(frames));
    }
}

// ---- WavFileAudioInput

WavFileAudioInput::WavFileAudioInput(QString path, double speed, int trailingSilenceMs)
    : m_path(std::move(path)), m_speed(speed), m_trailingSilenceMs(trailingSilenceMs)
{
}

WavFileAudioInput::~WavFileAudioInput()
{
    stop();
}

void WavFileAudioInput::installTap(Tap tap)
{
    std::lock_guard lock(m_mutex);
    m_tap = std::move(tap);
}

void WavFileAudioInput::removeTap()
{
    std::lock_guard lock(m_mutex);
    m_tap = nullptr;
}

bool WavFileAudioInput::canOpen()
{
    return !readWav(m_path).empty();
}

std::vector<qint16> WavFileAudioInput::readWav(const QString& path, QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return std::vector<qint16>();
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return fail(QStringLiteral("not a WAV file"));
    bool formatOk = false;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
        const qsizetype body = at + 8;
        if (body + qsizetype(size) > bytes.size() && id != "data")
            break;
        if (id == "fmt " && size >= 16) {
            const auto* p = bytes.constData() + body;
            const quint16 format = qFromLittleEndian<quint16>(p);
            const quint16 channels = qFromLittleEndian<quint16>(p + 2);
            const quint32 rate = qFromLittleEndian<quint32>(p + 4);
            const quint16 bits = qFromLittleEndian<quint16>(p + 14);
            formatOk = format == 1 && channels == kChannels && rate == quint32(kSampleRate) && bits == 16;
            if (!formatOk)
                return fail(QStringLiteral("expected 16 kHz mono 16-bit PCM"));
        } else if (id == "data") {
            if (!formatOk)
                return fail(QStringLiteral("data before format"));
            const qsizetype available = std::min<qsizetype>(size, bytes.size() - body);
            std::vector<qint16> samples(size_t(available / 2));
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = qFromLittleEndian<qint16>(bytes.constData() + body + qsizetype(2 * i));
            return samples;
        }
        at = body + qsizetype(size) + (size & 1);
    }
    return fail(QStringLiteral("no audio data"));
}

std::optional<DictationError> WavFileAudioInput::start()
{
    stop();
    QString why;
    std::vector<qint16> samples = readWav(m_path, &why);
    if (samples.empty())
        return DictationError{QStringLiteral("AudioInput"), 1,
                              QStringLiteral("Cannot play %1: %2").arg(m_path, why)};
    samples.resize(samples.size() + size_t(m_trailingSilenceMs) * kSampleRate / 1000, 0);
    m_running = true;
    m_finished = false;
    m_thread = std::thread([this, samples = std::move(samples)] {
        using namespace std::chrono;
        const auto bufferTime = duration<double>(double(kBufferFrames) / kSampleRate);
        auto next = steady_clock::now();
        for (size_t at = 0; at < samples.size() && m_running; at += kBufferFrames) {
            const size_t frames = std::min<size_t>(kBufferFrames, samples.size() - at);
            {
                std::lock_guard lock(m_mutex);
                if (m_tap)
                    m_tap(samples.data() + at, qsizetype(frames));
            }
            if (m_speed > 0) {
                next += duration_cast<steady_clock::duration>(bufferTime / m_speed);
                std::this_thread::sleep_until(next);
            }
        }
        m_finished = true;
    });
    return std::nullopt;
}

void WavFileAudioInput::stop()
{
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
}

// ---- FakeSpeechRecognizer

namespace {

class FakeTask : public SpeechRecognitionTask {
public:
    explicit FakeTask(std::shared_ptr<FakeSpeechRecognizer::TaskRecord> record) : m_record(std::move(record))
    {
    }
    ~FakeTask() override { m_record->destroyed = true; }
    void cancel() override { m_record->cancelled = true; }

private:
    std::shared_ptr<FakeSpeechRecognizer::TaskRecord> m_record;
};

} // namespace

std::unique_ptr<SpeechRecognitionTask>
FakeSpeechRecognizer::recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                      ResultHandler handler)
{
    auto record = std::make_shared<TaskRecord>();
    record->request = std::move(request);
    record->handler = std::move(handler);
    tasks->append(record);
    return std::make_unique<FakeTask>(record);
}

void FakeSpeechRecognizer::deliver(int task, std::optional<SpeechRecognitionResult> result,
                                   std::optional<QString> error)
{
    if (tasks->isEmpty())
        return;
    const int index = task < 0 ? int(tasks->size()) - 1 : task;
    std::shared_ptr<TaskRecord> record = tasks->value(index);
    if (!record)
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [record, result, error] {
            // A cancelled or destroyed task delivers nothing, as a real one.
            if (record->cancelled || record->destroyed || !record->handler)
                return;
            const auto handler = record->handler;
            handler(result, error);
        },
        Qt::QueuedConnection);
}

void FakeSpeechRecognizer::deliverPartial(const QString& text, int task)
{
    deliver(task, SpeechRecognitionResult{text, false}, std::nullopt);
}

void FakeSpeechRecognizer::deliverFinal(const QString& text, int task)
{
    deliver(task, SpeechRecognitionResult{text, true}, std::nullopt);
}

void FakeSpeechRecognizer::deliverError(const QString& message, int task)
{
    deliver(task, std::nullopt, message);
}
