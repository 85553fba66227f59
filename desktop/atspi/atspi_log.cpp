// SPDX-License-Identifier: MIT
#include "desktop/atspi/atspi_log.h"

// Warnings show by default; info and debug only when the rules turn them on.
Q_LOGGING_CATEGORY(lcAtspi, "tolvane.atspi", QtWarningMsg)
