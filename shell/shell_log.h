// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// The log category of this layer, which says why the tray application fell back (no
// tray, another instance).
// Quiet unless turned on (`tolvane --verbose`, or QT_LOGGING_RULES="tolvane.shell.info=true").
// Never log a token, a password or a code.
Q_DECLARE_LOGGING_CATEGORY(lcShell)
