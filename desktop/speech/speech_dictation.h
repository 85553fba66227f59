// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/dictation.h"

#include <functional>
#include <memory>

// Dictation with the real parts: the microphone through Qt Multimedia and PocketSphinx
// with the installed en-us model.
std::unique_ptr<Dictation> createSpeechDictation();

// Dictation::requestPermissions() for the real parts; only the model files are looked at,
// no decoder is loaded for the question.
void requestSpeechPermissions(std::function<void(Dictation::Permissions)> callback);
