// SPDX-License-Identifier: MIT
#include "desktop/speech/speech_dictation.h"

#include "desktop/speech/pocketsphinx_recognizer.h"
#include "desktop/speech/qt_audio_input.h"

std::unique_ptr<Dictation> createSpeechDictation()
{
    return std::make_unique<Dictation>(std::make_unique<QtAudioInput>(),
                                       std::make_unique<PocketSphinxRecognizer>());
}

void requestSpeechPermissions(std::function<void(Dictation::Permissions)> callback)
{
    class ModelCheck : public SpeechRecognizer {
    public:
        bool isAvailable() const override
        {
            return PocketSphinxRecognizer::modelPresent(
                QString::fromLatin1(PocketSphinxRecognizer::kDefaultModelDir));
        }
        bool supportsOnDeviceRecognition() const override { return true; }
        QString description() const override
        {
            return PocketSphinxRecognizer::describe(
                QString::fromLatin1(PocketSphinxRecognizer::kDefaultModelDir),
                PocketSphinxRecognizer::defaultOptions());
        }
        std::unique_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest>,
                                                               ResultHandler) override
        {
            return nullptr;
        }
    };
    const ModelCheck speech;
    QtAudioInput microphone;
    Dictation::requestPermissions(microphone, &speech, std::move(callback));
}
