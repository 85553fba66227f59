// SPDX-License-Identifier: MIT
// Include <atspi/atspi.h> first (see atspi_support.h).
#pragma once

#include "desktop/atspi/atspi_support.h"

#include <QHash>
#include <QList>

#include <functional>

// Follows the accessibility bus's focus events and remembers, per process, the object that
// was focused last. Asking it costs no call to the application, which a search of a large
// application's tree (an office suite has thousands of nodes) would; the caller checks
// that the object still has the focus before trusting it. Main thread only: the events
// arrive through the GLib main context, which Qt's event loop runs.
class AtspiFocusTracker {
public:
    AtspiFocusTracker();
    ~AtspiFocusTracker();
    AtspiFocusTracker(const AtspiFocusTracker&) = delete;
    AtspiFocusTracker& operator=(const AtspiFocusTracker&) = delete;

    // Connects to the accessibility bus and starts listening; harmless when already done.
    void start();
    bool started() const { return m_listener != nullptr; }

    // The object focused last in process `pid` (null when none was seen).
    atspi::Object lastFocusedIn(qint64 pid) const { return m_byProcess.value(pid); }
    // The object with a text that was focused last in process `pid`: a container focused
    // after it (an office suite's document pane, a Qt list claiming the focus beside the
    // editor) leaves it focused too.
    atspi::Object lastTextFocusedIn(qint64 pid) const { return m_textByProcess.value(pid); }
    // The descendant that `container` (a spreadsheet's table, which manages its cells
    // itself and never hands them out as focused objects) named active last; null when
    // it named none.
    atspi::Object activeDescendantOf(const atspi::Object& container) const;
    // The object of the latest focus event from any process, and that process (0: none).
    const atspi::Object& lastFocused() const { return m_last; }
    qint64 lastFocusedProcess() const { return m_lastProcess; }
    // Drops what is remembered of a process (its object went away).
    void forget(qint64 pid);

    // Called after each focus event with the process that took the focus.
    void addListener(std::function<void(qint64 pid)> listener) { m_listeners.append(std::move(listener)); }

    // Processes remembered at most; the oldest are dropped first.
    static constexpr int kMaxProcesses = 64;

private:
    static void onEvent(AtspiEvent* event, void* data);
    void focused(AtspiAccessible* source);
    void descendantActive(AtspiAccessible* container, AtspiAccessible* descendant);
    // Marks `pid` as the newest process, dropping the oldest beyond kMaxProcesses.
    void touch(qint64 pid);

    AtspiEventListener* m_listener = nullptr;
    QHash<qint64, atspi::Object> m_byProcess;
    QHash<qint64, atspi::Object> m_textByProcess;
    // Per process: the container that named an active descendant last, and that descendant.
    QHash<qint64, std::pair<atspi::Object, atspi::Object>> m_descendants;
    QList<qint64> m_order; // oldest first
    atspi::Object m_last;
    qint64 m_lastProcess = 0;
    QList<std::function<void(qint64)>> m_listeners;
};
