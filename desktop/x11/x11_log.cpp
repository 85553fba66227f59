// SPDX-License-Identifier: MIT
#include "desktop/x11/x11_log.h"

// Warnings show by default; info and debug only when the rules turn them on.
Q_LOGGING_CATEGORY(lcX11, "tolvane.x11", QtWarningMsg)
