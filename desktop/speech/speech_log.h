// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// The log category of this layer, which says why dictation cannot start (no speech
// model, no microphone).
// Quiet unless turned on (`tolvane --verbose`, or QT_LOGGING_RULES="tolvane.speech.info=true").
// Never log a token, a password or a code.
Q_DECLARE_LOGGING_CATEGORY(lcSpeech)
