// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/workspace.h"
#include "desktop/x11/desktop_entry_index.h"

#include <functional>
#include <memory>

class XcbConnection;

// The workspace on an X11 session with an EWMH window manager: the active window is the
// frontmost application; activation asks the window manager, or, without one, sets the
// input focus and raises the window itself.
class X11Workspace : public Workspace {
public:
    explicit X11Workspace(std::shared_ptr<XcbConnection> connection);

    std::optional<RunningApplication> frontmostApplication() override;
    quint64 activeWindowId() override;
    void activate(const RunningApplication& app) override;
    void openUrl(const QUrl& url) override;

    // Names the application of a process as the accessibility bus does (nullopt: no name).
    using AccessibleName = std::function<std::optional<QString>(qint64 pid)>;
    void setAccessibleName(AccessibleName name) { m_accessibleName = std::move(name); }

private:
    quint32 findWindowOf(const RunningApplication& app);

    std::shared_ptr<XcbConnection> m_x;
    DesktopEntryIndex m_entries;
    AccessibleName m_accessibleName;
};
