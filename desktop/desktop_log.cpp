// SPDX-License-Identifier: MIT
#include "desktop/desktop_log.h"

// Warnings show by default; info and debug only when the rules turn them on.
Q_LOGGING_CATEGORY(lcDesktop, "tolvane.desktop", QtWarningMsg)
