// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// The log category of this layer, which says why a Wayland backend fell back (no
// compositor connection, no virtual keyboard, no data control).
// Quiet unless turned on (`tolvane --verbose`, or QT_LOGGING_RULES="tolvane.wayland.info=true").
// Never log a token, a password or a code.
Q_DECLARE_LOGGING_CATEGORY(lcWayland)
