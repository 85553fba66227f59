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
// XWayland windows; a Wayland window gets the focus back from the compositor when our
// panel goes.
class WaylandWorkspace : public Workspace {
public:
    struct Focused {
        qint64 processId = 0;
        QString name; // what the application calls itself, may be empty
    };

    // The display name of a desktop entry whose window class or id is `name` or whose
    // program is `executable` (empty: do not match by program).
    using EntryName = std::function<std::optional<QString>(const QString& name, const QString& executable)>;

    WaylandWorkspace(std::shared_ptr<Workspace> x11,
                     std::function<std::optional<Focused>()> focusedApplication, EntryName entryName);

    std::optional<RunningApplication> frontmostApplication() override;
    void activate(const RunningApplication& app) override;
    void openUrl(const QUrl& url) override;

private:
    std::shared_ptr<Workspace> m_x11;
    std::function<std::optional<Focused>()> m_focused;
    EntryName m_entryName;
};
