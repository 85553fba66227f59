// SPDX-License-Identifier: MIT
#include "desktop/speech/speech_dictation.h"

#include "desktop/speech/pocketsphinx_recognizer.h"
#include "desktop/speech/qt_audio_input.h"
#include "desktop/speech/speech_log.h"
#include "desktop/switching_recognizer.h"

namespace {

QString pocketSphinxDescription()
{
    return PocketSphinxRecognizer::describe(QString::fromLatin1(PocketSphinxRecognizer::kDefaultModelDir),
                                            PocketSphinxRecognizer::defaultOptions());
}

QString whisperDescription(const SpeechEngineChoice& choice)
{
    return QStringLiteral("Whisper, %1").arg(choice.source);
}

} // namespace

SpeechEngineChoice SpeechEngines::choice() const
{
    return chooseSpeechEngine(settings ? settings() : SpeechSettings{}, store.get(),
                              whisperInstalled && whisper);
}

std::unique_ptr<SpeechRecognizer> createSpeechRecognizer(SpeechEngines engines)
{
    // One PocketSphinx for the life of the process: it loads its model on the first hold and
    // frees it when idle.
    auto pocketSphinx = std::make_shared<PocketSphinxRecognizer>();
    auto choose = [engines = std::move(engines), pocketSphinx]() -> SwitchingRecognizer::Choice {
        const SpeechEngineChoice choice = engines.choice();
        if (choice.whisperFolder) {
            const QString folder = *choice.whisperFolder;
            const QString language = choice.language;
            auto whisper = engines.whisper;
            return {QStringLiteral("whisper\n%1\n%2").arg(folder, language), whisperDescription(choice),
                    [whisper, folder, language, pocketSphinx]() -> std::shared_ptr<SpeechRecognizer> {
                        QString why;
                        if (std::shared_ptr<SpeechRecognizer> r = whisper(folder, language, &why))
                            return r;
                        qCInfo(lcSpeech) << "Whisper not used:" << why << "- PocketSphinx answers";
                        return pocketSphinx;
                    }};
        }
        return {QStringLiteral("pocketsphinx"), pocketSphinxDescription(),
                [pocketSphinx] { return pocketSphinx; }};
    };
    return std::make_unique<SwitchingRecognizer>(std::move(choose));
}

std::unique_ptr<Dictation> createSpeechDictation(SpeechEngines engines)
{
    return std::make_unique<Dictation>(std::make_unique<QtAudioInput>(),
                                       createSpeechRecognizer(std::move(engines)));
}

void requestSpeechPermissions(std::function<void(Dictation::Permissions)> callback,
                              const SpeechEngines& engines)
{
    class ModelCheck : public SpeechRecognizer {
    public:
        explicit ModelCheck(SpeechEngineChoice choice) : m_choice(std::move(choice)) {}
        bool isAvailable() const override
        {
            return m_choice.whisperFolder ||
                PocketSphinxRecognizer::modelPresent(
                       QString::fromLatin1(PocketSphinxRecognizer::kDefaultModelDir));
        }
        bool supportsOnDeviceRecognition() const override { return true; }
        QString description() const override
        {
            return m_choice.whisperFolder ? whisperDescription(m_choice) : pocketSphinxDescription();
        }
        std::unique_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest>,
                                                               ResultHandler) override
        {
            return nullptr;
        }

    private:
        SpeechEngineChoice m_choice;
    };
    const ModelCheck speech(engines.choice());
    QtAudioInput microphone;
    Dictation::requestPermissions(microphone, &speech, std::move(callback));
}
