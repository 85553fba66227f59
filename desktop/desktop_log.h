// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// The log category of this layer, which says why focus capture or insertion fell back
// (no accessibility, no copy).
// Quiet unless turned on (`tolvane --verbose`, or QT_LOGGING_RULES="tolvane.desktop.info=true").
// Never log a token, a password or a code.
Q_DECLARE_LOGGING_CATEGORY(lcDesktop)
