// SPDX-License-Identifier: MIT
#include "service/service_log.h"

// Warnings show by default; info and debug only when the rules turn them on.
Q_LOGGING_CATEGORY(lcHttp, "tolvane.http", QtWarningMsg)
