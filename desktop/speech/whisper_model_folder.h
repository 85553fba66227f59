// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

// What a Whisper model folder must hold is speechModelFolderProblem()
// (desktop/speech_model_store.h), for the application and the backend module alike.

// "Whisper, whisper-tiny model" for a hub snapshot folder of openai/whisper-tiny, the
// folder's own name for any other folder.
QString whisperDescription(const QString& modelFolder);
