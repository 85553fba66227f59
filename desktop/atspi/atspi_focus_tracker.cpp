// SPDX-License-Identifier: MIT
#include <atspi/atspi.h>

#include "desktop/atspi/atspi_focus_tracker.h"

namespace {

// The event names that announce a new focus: the state change every toolkit sends, and
// the older "focus:" event some still send instead.
constexpr const char* kFocusEvents[] = {"object:state-changed:focused", "focus:"};

} // namespace

AtspiFocusTracker::AtspiFocusTracker() = default;

AtspiFocusTracker::~AtspiFocusTracker()
{
    if (!m_listener)
        return;
    for (const char* name : kFocusEvents)
        atspi_event_listener_deregister(m_listener, name, nullptr);
    g_object_unref(m_listener);
}

void AtspiFocusTracker::start()
{
    if (m_listener)
        return;
    atspi_init();
    m_listener = atspi_event_listener_new(&AtspiFocusTracker::onEvent, this, nullptr);
    for (const char* name : kFocusEvents)
        atspi_event_listener_register(m_listener, name, nullptr);
}

void AtspiFocusTracker::onEvent(AtspiEvent* event, void* data)
{
    auto* self = static_cast<AtspiFocusTracker*>(data);
    const bool gained = QByteArray(event->type).startsWith("focus:") || event->detail1 == 1;
    if (gained && event->source)
        self->focused(event->source);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void AtspiFocusTracker::focused(AtspiAccessible* source)
{
    // A short time-out: an application that just sent us an event answers at once, and a
    // hung one must not stall the event loop.
    atspi_set_timeout(40, -1);
    const qint64 pid = atspi::processOf(source);
    m_last = atspi::Object::share(source);
    m_lastProcess = pid;
    if (pid > 0) {
        m_order.removeOne(pid);
        m_order.append(pid);
        m_byProcess.insert(pid, m_last);
        while (m_order.size() > kMaxProcesses)
            m_byProcess.remove(m_order.takeFirst());
    }
    const auto listeners = m_listeners;
    for (const auto& listener : listeners)
        listener(pid);
}

void AtspiFocusTracker::forget(qint64 pid)
{
    m_byProcess.remove(pid);
    m_order.removeOne(pid);
    if (m_lastProcess == pid) {
        m_last = {};
        m_lastProcess = 0;
    }
}
