// SPDX-License-Identifier: MIT
#include "shell/shell_log.h"

// Warnings show by default; info and debug only when the rules turn them on.
Q_LOGGING_CATEGORY(lcShell, "tolvane.shell", QtWarningMsg)
