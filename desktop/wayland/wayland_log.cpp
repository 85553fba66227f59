// SPDX-License-Identifier: MIT
#include "desktop/wayland/wayland_log.h"

// Warnings show by default; info and debug only when the rules turn them on.
Q_LOGGING_CATEGORY(lcWayland, "tolvane.wayland", QtWarningMsg)
