// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// The log category of this layer, which says why the accessibility backend read nothing
// (bus off, no focused element, a time-out).
// Quiet unless turned on (`tolvane --verbose`, or QT_LOGGING_RULES="tolvane.atspi.info=true").
// Never log a token, a password or a code.
Q_DECLARE_LOGGING_CATEGORY(lcAtspi)
