// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

#include <memory>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_data_control_manager_v1;
struct org_kde_kwin_fake_input;
class QSocketNotifier;

// Our own connection to the Wayland compositor, beside Qt's (which stays on XWayland):
// the globals the Wayland backends use, and the events dispatched from the main loop.
// Main thread only.
class WaylandConnection : public QObject {
    Q_OBJECT
public:
    // Connects to $WAYLAND_DISPLAY; null when there is no compositor to connect to.
    static std::shared_ptr<WaylandConnection> connect();
    ~WaylandConnection() override;

    wl_display* display() const { return m_display; }
    wl_seat* seat() const { return m_seat; }
    zwp_virtual_keyboard_manager_v1* virtualKeyboardManager() const { return m_virtualKeyboards; }
    zwlr_data_control_manager_v1* dataControlManager() const { return m_dataControl; }
    // KWin's fake input, bound at a version with keyboard keys; null when absent.
    org_kde_kwin_fake_input* fakeInput() const { return m_fakeInput; }

    // Sends the requests made so far.
    void flush();
    // Sends the requests and waits for the compositor to have handled them, dispatching
    // the events that arrive meanwhile.
    bool roundtrip();
    // False once the compositor closed the connection (it went away, or a protocol error).
    bool isAlive() const;

    struct Globals;

private:
    explicit WaylandConnection(wl_display* display);
    void dispatch();

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    zwp_virtual_keyboard_manager_v1* m_virtualKeyboards = nullptr;
    zwlr_data_control_manager_v1* m_dataControl = nullptr;
    org_kde_kwin_fake_input* m_fakeInput = nullptr;
    QSocketNotifier* m_notifier = nullptr;
};
