// SPDX-License-Identifier: MIT
#include "desktop/x11/x11_workspace.h"
#include "desktop/process_name.h"
#include "desktop/x11/x11_log.h"

#include "desktop/x11/xcb_connection.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QTimer>

#include <chrono>

#include <cstdlib>

namespace {

// EWMH source indication: a pager, i.e. a request made on the user's behalf.
constexpr uint32_t kSourcePager = 2;

// How long the window manager gets to honour an activation request.
constexpr std::chrono::milliseconds kActivationCheck{60};

void focusDirectly(XcbConnection& x, xcb_window_t window, xcb_timestamp_t time)
{
    xcb_connection_t* c = x.get();
    if (!c)
        return;
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_map_window(c, window);
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, time);
    x.sync();
}

} // namespace

X11Workspace::X11Workspace(std::shared_ptr<XcbConnection> connection) : m_x(std::move(connection))
{
}

std::optional<RunningApplication> X11Workspace::frontmostApplication()
{
    const xcb_window_t window = m_x->activeWindow();
    if (window == XCB_NONE) {
        qCInfo(lcX11) << "no active window (no window manager, or a Wayland window has the focus)";
        return std::nullopt;
    }
    RunningApplication app;
    app.windowId = window;
    app.processId = m_x->cardinal(window, "_NET_WM_PID").value_or(0);
    if (const auto cls = m_x->wmClass(window)) {
        app.windowInstance = cls->first;
        app.windowClass = cls->second;
    }
    // An interpreter or a wrapper (Python, Java, Electron) runs many programs: its own
    // desktop entry names the program only when nothing closer does.
    const QString program = app.processId > 0
        ? QFileInfo(QStringLiteral("/proc/%1/exe").arg(app.processId)).canonicalFilePath()
        : QString();
    app.localizedName = m_entries.nameForWindow(app.windowClass, app.windowInstance, program);
    if (!app.localizedName && m_accessibleName && app.processId > 0)
        app.localizedName = m_accessibleName(app.processId);
    if (!app.localizedName && !app.windowClass.isEmpty())
        app.localizedName = app.windowClass;
    if (!app.localizedName)
        app.localizedName = m_entries.nameForExecutable(executableOf(app.processId));
    return app;
}

quint64 X11Workspace::activeWindowId()
{
    return m_x->activeWindow();
}

quint32 X11Workspace::findWindowOf(const RunningApplication& app)
{
    xcb_connection_t* c = m_x->get();
    if (!c)
        return XCB_NONE;
    if (app.windowId != XCB_NONE) {
        const auto cookie = xcb_get_window_attributes(c, static_cast<xcb_window_t>(app.windowId));
        if (auto* reply = xcb_get_window_attributes_reply(c, cookie, nullptr)) {
            std::free(reply);
            return static_cast<xcb_window_t>(app.windowId);
        }
    }
    // The window is gone: take another client window of the same process.
    if (app.processId <= 0)
        return XCB_NONE;
    const QList<quint32> clients = m_x->cardinals(m_x->root(), "_NET_CLIENT_LIST_STACKING");
    for (auto it = clients.crbegin(); it != clients.crend(); ++it) {
        if (m_x->cardinal(*it, "_NET_WM_PID").value_or(0) == app.processId)
            return *it;
    }
    return XCB_NONE;
}

void X11Workspace::activate(const RunningApplication& app)
{
    xcb_connection_t* c = m_x->get();
    if (!c)
        return;
    const xcb_window_t window = findWindowOf(app);
    if (window == XCB_NONE)
        return;
    const xcb_timestamp_t now = m_x->serverTime();
    const xcb_atom_t netActive = m_x->atom("_NET_ACTIVE_WINDOW");
    const bool managed = m_x->cardinal(m_x->root(), "_NET_SUPPORTING_WM_CHECK").has_value() &&
        m_x->cardinals(m_x->root(), "_NET_SUPPORTED").contains(netActive);
    if (managed) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = netActive;
        event.data.data32[0] = kSourcePager;
        event.data.data32[1] = now;
        event.data.data32[2] = XCB_NONE;
        xcb_send_event(c, 0, m_x->root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        m_x->sync();
        // A window manager may turn the request down (focus-stealing prevention): if the
        // window is not active shortly after, take the focus for it ourselves, still
        // well before the paste.
        std::weak_ptr<XcbConnection> weak = m_x;
        QTimer::singleShot(kActivationCheck, Qt::PreciseTimer, [weak, window] {
            const std::shared_ptr<XcbConnection> x = weak.lock();
            if (x && x->get() && x->activeWindow() != window)
                focusDirectly(*x, window, x->serverTime());
        });
    } else {
        focusDirectly(*m_x, window, now);
    }
}

void X11Workspace::openUrl(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}
