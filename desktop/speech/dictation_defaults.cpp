// SPDX-License-Identifier: MIT
// The real parts behind Dictation's default constructor and its permission check.
#include "desktop/dictation.h"
#include "desktop/speech/pocketsphinx_recognizer.h"
#include "desktop/speech/qt_audio_input.h"

Dictation::Dictation(QObject* parent)
    : Dictation(std::make_unique<QtAudioInput>(), std::make_unique<PocketSphinxRecognizer>(), parent)
{
}

void Dictation::requestPermissions(std::function<void(Permissions)> callback)
{
    // Only the model files are looked at: no decoder is loaded for the question.
    class ModelCheck : public SpeechRecognizer {
    public:
        bool isAvailable() const override
        {
            return PocketSphinxRecognizer::modelPresent(
                QString::fromLatin1(PocketSphinxRecognizer::kDefaultModelDir));
        }
        bool supportsOnDeviceRecognition() const override { return true; }
        std::unique_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest>,
                                                               ResultHandler) override
        {
            return nullptr;
        }
    };
    const ModelCheck speech;
    QtAudioInput microphone;
    requestPermissions(microphone, &speech, std::move(callback));
}
