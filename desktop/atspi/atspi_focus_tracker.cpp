// SPDX-License-Identifier: MIT
#include <atspi/atspi.h>

#include "desktop/atspi/atspi_focus_tracker.h"
#include "desktop/atspi/atspi_log.h"

#include <string_view>

namespace {

// The event names that announce a new focus: the state change every toolkit sends, and
// the older "focus:" event some still send instead; and the one by which a container that
// manages its descendants (a spreadsheet's table) names the cell that has the focus.
constexpr std::string_view kActiveDescendant = "object:active-descendant-changed";
constexpr const char* kFocusEvents[] = {"object:state-changed:focused", "focus:", kActiveDescendant.data()};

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
    const std::string_view type = event->type ? event->type : "";
    if (type.starts_with(kActiveDescendant)) {
        if (event->source && G_VALUE_HOLDS(&event->any_data, ATSPI_TYPE_ACCESSIBLE)) {
            if (auto* descendant = static_cast<AtspiAccessible*>(g_value_get_object(&event->any_data)))
                self->descendantActive(event->source, descendant);
        }
        g_boxed_free(ATSPI_TYPE_EVENT, event);
        return;
    }
    const bool gained = type.starts_with("focus:") || event->detail1 == 1;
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
    qCDebug(lcAtspi) << "focus in process" << pid;
    m_last = atspi::Object::share(source);
    m_lastProcess = pid;
    if (pid > 0) {
        m_byProcess.insert(pid, m_last);
        if (AtspiText* text = atspi_accessible_get_text_iface(source)) {
            g_object_unref(text);
            m_textByProcess.insert(pid, m_last);
        }
        touch(pid);
    }
    const auto listeners = m_listeners;
    for (const auto& listener : listeners)
        listener(pid);
}

void AtspiFocusTracker::touch(qint64 pid)
{
    m_order.removeOne(pid);
    m_order.append(pid);
    while (m_order.size() > kMaxProcesses) {
        const qint64 oldest = m_order.takeFirst();
        m_byProcess.remove(oldest);
        m_textByProcess.remove(oldest);
        m_descendants.remove(oldest);
    }
}

void AtspiFocusTracker::descendantActive(AtspiAccessible* container, AtspiAccessible* descendant)
{
    atspi_set_timeout(40, -1);
    const qint64 pid = atspi::processOf(container);
    if (pid <= 0)
        return;
    m_descendants.insert(pid, {atspi::Object::share(container), atspi::Object::share(descendant)});
    touch(pid);
}

atspi::Object AtspiFocusTracker::activeDescendantOf(const atspi::Object& container) const
{
    if (!container)
        return {};
    for (auto it = m_descendants.cbegin(); it != m_descendants.cend(); ++it) {
        if (it->first == container)
            return it->second;
    }
    return {};
}

void AtspiFocusTracker::forget(qint64 pid)
{
    m_byProcess.remove(pid);
    m_textByProcess.remove(pid);
    m_descendants.remove(pid);
    m_order.removeOne(pid);
    if (m_lastProcess == pid) {
        m_last = {};
        m_lastProcess = 0;
    }
}
