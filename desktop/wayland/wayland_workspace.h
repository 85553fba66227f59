// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/workspace.h"

#include <QString>

#include <functional>
#include <memory>

// The workspace of a Wayland session. An XWayland window with the focus is named as on
// X11; a native Wayland window has no X property that names it, so its application comes
// from accessibility focus events (`focusedApplication`) and is named after the desktop
// entry of its program, else after the name it gives itself. Activation is the X11 one for
// XWayland windows; a Wayland window is brought back by `activator` where the compositor
// has a way (KWin), else the compositor gives it the focus back when our panel goes.
class WaylandWorkspace : public Workspace {
public:
    struct Focused {
        qint64 processId = 0;
        QString name; // what the application calls itself, may be empty
    };

    // The display name of a desktop entry whose window class or id is `name` or whose
    // program is `executable` (empty: do not match by program).
    using EntryName = std::function<std::optional<QString>(const QString& name, const QString& executable)>;

    // Brings the window of a process to the front, where the compositor lets us.
    using Activator = std::function<void(qint64 processId)>;

    WaylandWorkspace(std::shared_ptr<Workspace> x11,
                     std::function<std::optional<Focused>()> focusedApplication, EntryName entryName,
                     Activator activator = {});

    std::optional<RunningApplication> frontmostApplication() override;
    void activate(const RunningApplication& app) override;
    void returnFocus(const RunningApplication& app) override;
    void openUrl(const QUrl& url) override;

private:
    std::shared_ptr<Workspace> m_x11;
    std::function<std::optional<Focused>()> m_focused;
    EntryName m_entryName;
    Activator m_activator;
};
