// SPDX-License-Identifier: MIT
#include "desktop/switching_recognizer.h"

namespace {

// Keeps the recogniser of a running task alive until the task is gone.
class HeldTask : public SpeechRecognitionTask {
public:
    HeldTask(std::shared_ptr<SpeechRecognizer> recognizer, std::unique_ptr<SpeechRecognitionTask> task)
        : m_recognizer(std::move(recognizer)), m_task(std::move(task))
    {
    }
    ~HeldTask() override { m_task.reset(); }
    void cancel() override { m_task->cancel(); }

private:
    std::shared_ptr<SpeechRecognizer> m_recognizer; // destroyed after the task
    std::unique_ptr<SpeechRecognitionTask> m_task;
};

} // namespace

SwitchingRecognizer::SwitchingRecognizer(std::function<Choice()> choose) : m_choose(std::move(choose))
{
}

SwitchingRecognizer::~SwitchingRecognizer() = default;

std::shared_ptr<SpeechRecognizer> SwitchingRecognizer::current() const
{
    Choice choice = m_choose();
    if (!m_current || choice.key != m_key) {
        // The old one goes now unless a running task still holds it.
        m_current.reset();
        m_current = choice.make ? choice.make() : nullptr;
        m_key = choice.key;
    }
    return m_current;
}

bool SwitchingRecognizer::isAvailable() const
{
    const auto recognizer = current();
    return recognizer && recognizer->isAvailable();
}

bool SwitchingRecognizer::supportsOnDeviceRecognition() const
{
    const auto recognizer = current();
    return recognizer && recognizer->supportsOnDeviceRecognition();
}

bool SwitchingRecognizer::isReady() const
{
    // Asked again and again while a recording waits for its model: the recogniser the
    // recording was made with answers, without choosing again.
    return !m_current || m_current->isReady();
}

QString SwitchingRecognizer::description() const
{
    return m_choose().description;
}

std::unique_ptr<SpeechRecognitionTask>
SwitchingRecognizer::recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request, ResultHandler handler)
{
    const auto recognizer = current();
    if (!recognizer)
        return nullptr;
    auto task = recognizer->recognitionTask(std::move(request), std::move(handler));
    if (!task)
        return nullptr;
    return std::make_unique<HeldTask>(recognizer, std::move(task));
}
