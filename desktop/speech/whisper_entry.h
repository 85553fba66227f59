// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/speech/whisper_backend.h"

// The one symbol the Whisper backend library exports. Its name carries a version: the
// application and the library pass C++ objects, so they must come from the same build.
inline constexpr const char* kWhisperEntryPoint = "tolvane_whisper_create_1";

// Makes a recogniser (owned by the caller) or returns null with the reason in `error`.
using WhisperCreateFunction = SpeechRecognizer* (*)(const WhisperOptions& options, QString& error);
