// SPDX-License-Identifier: MIT
// The one export of tolvane-whisper.so (see desktop/speech/whisper_entry.h).
#include "desktop/speech/whisper/whisper_recognizer.h"
#include "desktop/speech/whisper_entry.h"

extern "C" __attribute__((visibility("default"))) SpeechRecognizer*
tolvane_whisper_create_1(const WhisperOptions& options, QString& error)
{
    const QStringList missing = missingWhisperModelFiles(options.modelFolder);
    if (options.modelFolder.isEmpty()) {
        error = QStringLiteral("No Whisper model folder is set");
        return nullptr;
    }
    if (!missing.isEmpty()) {
        error = QStringLiteral("The folder %1 has no Whisper model (missing: %2)")
                    .arg(options.modelFolder, missing.join(QStringLiteral(", ")));
        return nullptr;
    }
    return new WhisperRecognizer(options);
}
