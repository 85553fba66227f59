// SPDX-License-Identifier: MIT
// The one export of tolvane-whisper.so (see desktop/speech/whisper_entry.h).
#include "desktop/speech/whisper/whisper_recognizer.h"
#include "desktop/speech/whisper_entry.h"
#include "desktop/speech_model_store.h"

extern "C" __attribute__((visibility("default"))) SpeechRecognizer*
tolvane_whisper_create_1(const WhisperOptions& options, QString& error)
{
    if (options.modelFolder.isEmpty()) {
        error = QStringLiteral("No Whisper model folder is set");
        return nullptr;
    }
    if (const auto problem = speechModelFolderProblem(options.modelFolder)) {
        error = *problem;
        return nullptr;
    }
    return new WhisperRecognizer(options);
}
