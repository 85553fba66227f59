// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// `tolvane --ask TEXT`: sends one ask with the saved configuration and prints the answer
// stream to standard output as it arrives. Returns the exit status: 0 when the stream
// ended normally without a failure event, 1 after a failure event or a stream error,
// 2 when no configuration could be read. Needs no event loop on the calling thread.
int runAskCommand(const QString& text);
