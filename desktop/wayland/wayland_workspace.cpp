// SPDX-License-Identifier: MIT
#include "desktop/wayland/wayland_workspace.h"
#include "desktop/process_name.h"

#include <unistd.h>

namespace {

// A program that runs scripts: its desktop entry (if any) names the interpreter, not the
// application the script is.
bool isInterpreter(const QString& executable)
{
    static const char* const kInterpreters[] = {"python", "perl", "ruby", "node",
                                                "gjs",    "java", "sh",   "bash"};
    for (const char* name : kInterpreters) {
        const QString n = QString::fromLatin1(name);
        if (executable == n ||
            (executable.startsWith(n) && executable.size() > n.size() &&
             (executable.at(n.size()).isDigit() || executable.at(n.size()) == QLatin1Char('.'))))
            return true;
    }
    return false;
}

} // namespace

WaylandWorkspace::WaylandWorkspace(std::shared_ptr<Workspace> x11,
                                   std::function<std::optional<Focused>()> focusedApplication,
                                   EntryName entryName, Activator activator)
    : m_x11(std::move(x11)), m_focused(std::move(focusedApplication)), m_entryName(std::move(entryName)),
      m_activator(std::move(activator))
{
}

std::optional<RunningApplication> WaylandWorkspace::frontmostApplication()
{
    // The X active window is none while a Wayland window has the focus (KWin may name a
    // window of its own then, without a process); one of our own windows is never the
    // application the user works in.
    if (m_x11) {
        if (auto app = m_x11->frontmostApplication();
            app && app->processId > 0 && app->processId != qint64(::getpid()))
            return app;
    }
    const std::optional<Focused> focused = m_focused ? m_focused() : std::nullopt;
    if (!focused || focused->processId <= 0)
        return std::nullopt;
    RunningApplication app;
    app.processId = focused->processId;
    const QString executable = executableOf(focused->processId);
    if (m_entryName)
        app.localizedName = m_entryName(focused->name, isInterpreter(executable) ? QString() : executable);
    if (!app.localizedName && !focused->name.isEmpty())
        app.localizedName = focused->name;
    if (!app.localizedName && !executable.isEmpty())
        app.localizedName = executable;
    return app;
}

void WaylandWorkspace::activate(const RunningApplication& app)
{
    if (app.windowId != 0 && m_x11)
        m_x11->activate(app);
    else if (m_activator && app.processId > 0)
        m_activator(app.processId);
}

void WaylandWorkspace::returnFocus(const RunningApplication& app)
{
    // A native window only: for an XWayland one the compositor's X window manager does it.
    if (app.windowId == 0 && m_activator && app.processId > 0)
        m_activator(app.processId);
}

void WaylandWorkspace::openUrl(const QUrl& url)
{
    if (m_x11)
        m_x11->openUrl(url);
}
