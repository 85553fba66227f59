// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// The log category of this layer, which says why a request to the service failed, and
// which CAs were loaded.
// Quiet unless turned on (`tolvane --verbose`, or QT_LOGGING_RULES="tolvane.http.info=true").
// Never log a token, a password or a code.
Q_DECLARE_LOGGING_CATEGORY(lcHttp)
