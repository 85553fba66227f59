// SPDX-License-Identifier: MIT
#include "config/config_log.h"

// Warnings show by default; info and debug only when the rules turn them on.
Q_LOGGING_CATEGORY(lcConfig, "tolvane.config", QtWarningMsg)
