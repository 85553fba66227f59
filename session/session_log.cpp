// SPDX-License-Identifier: MIT
#include "session/session_log.h"

Q_LOGGING_CATEGORY(lcSession, "tolvane.session", QtWarningMsg)
