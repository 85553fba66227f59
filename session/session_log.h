// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// Messages of the session and the user's stored settings ("tolvane.session"); warnings
// only by default.
Q_DECLARE_LOGGING_CATEGORY(lcSession)
