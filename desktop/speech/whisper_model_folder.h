// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

// What a Whisper model folder must hold, shared by the application and the backend module.

// The files of a model folder that are missing: config.json, model.safetensors, and a
// tokenizer (vocab.json or tokenizer.json). Empty when the folder is complete.
QStringList missingWhisperModelFiles(const QString& folder);

// "Whisper, whisper-tiny model" for a hub snapshot folder of openai/whisper-tiny, the
// folder's own name for any other folder.
QString whisperDescription(const QString& modelFolder);
