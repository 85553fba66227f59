// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/dictation.h"
#include "desktop/speech_model_store.h"

#include <functional>
#include <memory>

// What the real dictation chooses its recogniser from, at every hold.
struct SpeechEngines {
    // The user's current choice (read from the settings file).
    std::function<SpeechSettings()> settings;
    // The downloaded models; may be null.
    std::shared_ptr<const SpeechModelStore> store;
    // Whether the Whisper backend can be loaded on this computer.
    bool whisperInstalled = false;
    // Makes the Whisper recogniser for a model folder and language; null with the reason
    // in `why` when it cannot (PocketSphinx answers then).
    std::function<std::unique_ptr<SpeechRecognizer>(const QString& folder, const QString& language,
                                                    QString* why)>
        whisper;

    SpeechEngineChoice choice() const;
};

// The recogniser of createSpeechDictation(): chosen from `engines` at every hold.
std::unique_ptr<SpeechRecognizer> createSpeechRecognizer(SpeechEngines engines);

// Dictation with the real parts: the microphone through Qt Multimedia and, chosen at each
// hold, Whisper with the chosen model when it is present, else PocketSphinx with the
// installed en-us model. Without engines: PocketSphinx only.
std::unique_ptr<Dictation> createSpeechDictation(SpeechEngines engines = {});

// Dictation::requestPermissions() for the real parts; only the model files are looked at,
// no recogniser is loaded for the question.
void requestSpeechPermissions(std::function<void(Dictation::Permissions)> callback,
                              const SpeechEngines& engines = {});
