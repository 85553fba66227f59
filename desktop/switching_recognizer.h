// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/speech_recognizer.h"

#include <QString>

#include <functional>
#include <memory>

// A recogniser chosen afresh for every recording, so a model that finished downloading, or
// another setting, answers the next hold without a restart.
//
// `choose` names the recogniser meant now (`key`) and how to make it. The one made last is
// kept while its key stays the same (its model stays loaded); a recording that runs while
// the choice changes keeps its recogniser until its task ends. All on the main thread.
class SwitchingRecognizer : public SpeechRecognizer {
public:
    struct Choice {
        QString key;         // equal keys mean the same recogniser
        QString description; // shown without making the recogniser
        std::function<std::shared_ptr<SpeechRecognizer>()> make;
    };

    explicit SwitchingRecognizer(std::function<Choice()> choose);
    ~SwitchingRecognizer() override;

    bool isAvailable() const override;
    bool supportsOnDeviceRecognition() const override;
    QString description() const override;
    bool isReady() const override;
    std::unique_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                           ResultHandler handler) override;

private:
    std::shared_ptr<SpeechRecognizer> current() const;

    std::function<Choice()> m_choose;
    mutable QString m_key;
    mutable std::shared_ptr<SpeechRecognizer> m_current;
};
