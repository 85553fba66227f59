// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// The log category of this layer, which says why an X11 backend fell back (no X
// connection, a refused grab, a silent clipboard owner).
// Quiet unless turned on (`tolvane --verbose`, or QT_LOGGING_RULES="tolvane.x11.info=true").
// Never log a token, a password or a code.
Q_DECLARE_LOGGING_CATEGORY(lcX11)
