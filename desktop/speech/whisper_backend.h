// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/speech/whisper_model_folder.h"
#include "desktop/speech_recognizer.h"

#include <QString>

#include <memory>

// The Whisper recogniser lives in a library of its own (tolvane-whisper.so, with libtorch
// behind it), loaded at run time, so the application starts and PocketSphinx answers on a
// system without the model runtime. Nothing here includes torch.

struct WhisperOptions {
    // A folder with config.json, model.safetensors, the tokenizer files (vocab.json and
    // merges.txt, or tokenizer.json) and generation_config.json, as a hub snapshot folder
    // has them.
    QString modelFolder;
    // A language code of the model ("en", "de", ...) or "auto" to let the model detect it.
    QString language = QStringLiteral("en");
    // Intra-op threads of the model runtime while it decodes.
    int threads = 2;
};

// Whether the backend library is installed beside the program (the runtime it links to
// comes with its package).
bool whisperBackendInstalled();

// A recogniser over the model folder. Nothing is loaded here: the backend library (libtorch,
// about 0.4 s) and then the model are loaded when the first recording starts, off the main
// thread, while its audio waits in its request; isReady() is false until then. Null, with
// the reason in `whyNot`, when the backend is not installed or the folder lacks a model
// file. A backend that fails to load makes the recording fail with "Speech recognition is
// not available" (and the reason logged), and isAvailable() false from then on.
std::unique_ptr<SpeechRecognizer> createWhisperRecognizer(const WhisperOptions& options, QString* whyNot);

// The same with the backend library at `modulePath`; for tests and benchmarks that run the
// library from the build folder.
std::unique_ptr<SpeechRecognizer> createWhisperRecognizer(const WhisperOptions& options,
                                                          const QString& modulePath, QString* whyNot);
