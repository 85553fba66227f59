// SPDX-License-Identifier: MIT
#include "desktop/x11/xcb_connection.h"

#include <QList>

#include <xcb/res.h>

#include <cstdlib>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template<typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// Properties larger than this are not ours to read (4-byte units).
constexpr uint32_t kMaxPropertyLength = 1 << 16;

} // namespace

XcbConnection::XcbConnection() = default;

XcbConnection::~XcbConnection()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

void XcbConnection::open()
{
    if (m_tried)
        return;
    m_tried = true;
    if (!std::getenv("DISPLAY"))
        return;
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return;
    }
    m_connection = c;
    m_root = it.data->root;
}

xcb_connection_t* XcbConnection::get()
{
    open();
    if (m_connection && xcb_connection_has_error(m_connection)) {
        // The server went away; stay quiet from now on.
        xcb_disconnect(m_connection);
        m_connection = nullptr;
    }
    return m_connection;
}

xcb_window_t XcbConnection::root()
{
    open();
    return m_root;
}

xcb_atom_t XcbConnection::atom(const char* name)
{
    const QByteArray key(name);
    if (const auto it = m_atoms.constFind(key); it != m_atoms.constEnd())
        return *it;
    xcb_connection_t* c = get();
    if (!c)
        return XCB_ATOM_NONE;
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, key.size(), key.constData()), nullptr));
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    if (atom != XCB_ATOM_NONE)
        m_atoms.insert(key, atom);
    return atom;
}

std::optional<QByteArray> XcbConnection::bytes(xcb_window_t window, const char* property)
{
    xcb_connection_t* c = get();
    if (!c || window == XCB_NONE)
        return std::nullopt;
    const xcb_atom_t prop = atom(property);
    if (prop == XCB_ATOM_NONE)
        return std::nullopt;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyLength), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE)
        return std::nullopt;
    const int length = xcb_get_property_value_length(reply.get());
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
}

QList<quint32> XcbConnection::cardinals(xcb_window_t window, const char* property)
{
    QList<quint32> values;
    xcb_connection_t* c = get();
    if (!c || window == XCB_NONE)
        return values;
    const xcb_atom_t prop = atom(property);
    if (prop == XCB_ATOM_NONE)
        return values;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyLength), nullptr));
    if (!reply || reply->format != 32)
        return values;
    const auto* data = static_cast<const quint32*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
        values.append(data[i]);
    return values;
}

std::optional<quint32> XcbConnection::cardinal(xcb_window_t window, const char* property)
{
    const QList<quint32> values = cardinals(window, property);
    if (values.isEmpty())
        return std::nullopt;
    return values.first();
}

std::optional<std::pair<QString, QString>> XcbConnection::wmClass(xcb_window_t window)
{
    const std::optional<QByteArray> raw = bytes(window, "WM_CLASS");
    if (!raw || raw->isEmpty())
        return std::nullopt;
    const QList<QByteArray> parts = raw->split('\0');
    const QString instance = QString::fromLocal8Bit(parts.value(0));
    const QString klass = QString::fromLocal8Bit(parts.value(1));
    return std::make_pair(instance, klass.isEmpty() ? instance : klass);
}

xcb_window_t XcbConnection::activeWindow()
{
    xcb_connection_t* c = get();
    if (!c)
        return XCB_NONE;
    if (const std::optional<quint32> active = cardinal(m_root, "_NET_ACTIVE_WINDOW");
        active && *active != XCB_NONE)
        return *active;

    // No window manager (or none that says): start from the focus window and go up to
    // the nearest window with WM_CLASS, or else the child of the root.
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus)
        return XCB_NONE;
    xcb_window_t window = focus->focus;
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == m_root)
        return XCB_NONE;
    for (int depth = 0; depth < 64; ++depth) {
        if (wmClass(window))
            return window;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            return XCB_NONE;
        if (tree->parent == m_root || tree->parent == XCB_NONE)
            return window;
        window = tree->parent;
    }
    return XCB_NONE;
}

xcb_timestamp_t XcbConnection::serverTime()
{
    xcb_connection_t* c = get();
    if (!c)
        return XCB_CURRENT_TIME;
    if (m_timeWindow == XCB_NONE) {
        m_timeWindow = xcb_generate_id(c);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, m_timeWindow, m_root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    }
    const xcb_atom_t prop = atom("_TOLVANE_TIMESTAMP");
    xcb_change_property(c, XCB_PROP_MODE_APPEND, m_timeWindow, prop, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    // The PropertyNotify carries the server time; other events on this connection are of
    // no interest (we select none elsewhere).
    for (int i = 0; i < 64; ++i) {
        Reply<xcb_generic_event_t> event(xcb_wait_for_event(c));
        if (!event)
            break;
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
            if (notify->window == m_timeWindow)
                return notify->time;
        }
    }
    return XCB_CURRENT_TIME;
}

std::optional<qint64> XcbConnection::clientProcess(xcb_window_t resource)
{
    xcb_connection_t* c = get();
    if (!c || resource == XCB_NONE)
        return std::nullopt;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_res_id);
    if (!extension || !extension->present)
        return std::nullopt;
    xcb_res_client_id_spec_t spec{resource, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    std::unique_ptr<xcb_res_query_client_ids_reply_t, decltype(&std::free)> reply(
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr), &std::free);
    if (!reply)
        return std::nullopt;
    for (xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
         xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
            const quint32 pid = *xcb_res_client_id_value_value(it.data);
            if (pid > 0)
                return qint64(pid);
        }
    }
    return std::nullopt;
}

void XcbConnection::sync()
{
    if (xcb_connection_t* c = get())
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}
