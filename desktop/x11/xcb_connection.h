// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <xcb/xcb.h>

#include <optional>

// Our own connection to the X server for workspace queries and synthetic input. Opened
// on first use from $DISPLAY; when there is no display every query answers "nothing".
class XcbConnection {
public:
    XcbConnection();
    ~XcbConnection();
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    // Null when no X server could be reached.
    xcb_connection_t* get();
    xcb_window_t root();

    xcb_atom_t atom(const char* name);
    // The first 32-bit value of a property of `window` (WINDOW, CARDINAL, ...).
    std::optional<quint32> cardinal(xcb_window_t window, const char* property);
    // The raw bytes of a property, or nullopt when the window lacks it.
    std::optional<QByteArray> bytes(xcb_window_t window, const char* property);
    // The 32-bit values of a property (for lists such as _NET_SUPPORTED).
    QList<quint32> cardinals(xcb_window_t window, const char* property);

    // WM_CLASS as (instance, class).
    std::optional<std::pair<QString, QString>> wmClass(xcb_window_t window);

    // The top-level client window that has the input focus: the window manager's active
    // window, or, without one, the focus window walked up to the child of the root.
    xcb_window_t activeWindow();

    // The process id of the client that created `resource` (a window, a selection's
    // owner), from the X Resource extension; nullopt when the server cannot tell (no
    // extension, a remote client, the resource is gone).
    std::optional<qint64> clientProcess(xcb_window_t resource);

    // A current server timestamp (a property change on a window of ours).
    xcb_timestamp_t serverTime();

    // Waits until the server has handled every request sent so far.
    void sync();

private:
    void open();

    bool m_tried = false;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = XCB_NONE;
    xcb_window_t m_timeWindow = XCB_NONE;
    QHash<QByteArray, xcb_atom_t> m_atoms;
};
