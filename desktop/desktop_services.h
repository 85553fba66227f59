// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/accessibility.h"
#include "desktop/app_keys.h"
#include "desktop/clipboard.h"
#include "desktop/key_sender.h"
#include "desktop/window_hints.h"
#include "desktop/workspace.h"

#include <memory>

// The desktop backends that focus capture, insertion and the session work with. Copied
// freely: the backends are shared, and delayed work keeps them alive by holding a copy.
// Real backends come from createX11DesktopServices() (desktop/x11/x11_desktop_services.h),
// in-memory ones from FakeDesktop (desktop/fake/fake_desktop.h).
struct DesktopServices {
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<KeySender> keySender;
    std::shared_ptr<Accessibility> accessibility;
    // Absent where nothing gives such hints (tests); the panel then goes without them.
    std::shared_ptr<WindowHints> windowHints;
    // The applications whose copy and paste keys differ; absent: Ctrl+C and Ctrl+V
    // everywhere.
    std::shared_ptr<const AppKeyTable> appKeys;

    AppKeys keysFor(const std::optional<RunningApplication>& app) const
    {
        return appKeys ? appKeys->keysFor(app) : AppKeys{};
    }
};
