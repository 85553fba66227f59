// SPDX-License-Identifier: MIT
// Small helpers shared by the AT-SPI backends: a GObject reference holder and the time
// budget of one lookup. Include <atspi/atspi.h> before this header (GLib's headers use
// names that Qt reserves as keywords; these targets build with QT_NO_KEYWORDS).
#pragma once

#include <atspi/atspi.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <chrono>
#include <utility>

namespace atspi {

// Owns one GObject reference.
template<typename T> class GRef {
public:
    GRef() = default;
    GRef(const GRef& o) : m_p(o.m_p)
    {
        if (m_p)
            g_object_ref(m_p);
    }
    GRef(GRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    GRef& operator=(GRef o) noexcept
    {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~GRef()
    {
        if (m_p)
            g_object_unref(m_p);
    }
    T* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(const GRef& o) const { return m_p == o.m_p; }
    // Takes over a reference the caller owns.
    static GRef adopt(T* p) { return GRef(p); }
    // Adds a reference of its own.
    static GRef share(T* p)
    {
        if (p)
            g_object_ref(p);
        return GRef(p);
    }

private:
    explicit GRef(T* p) : m_p(p) {}
    T* m_p = nullptr;
};

using Object = GRef<AtspiAccessible>;

// The time budget of one lookup; every call checks it and gets the shorter of its own
// time-out and what is left.
class Budget {
public:
    Budget(std::chrono::milliseconds total, std::chrono::milliseconds perCall)
        : m_deadline(total, Qt::PreciseTimer), m_perCallMs(perCall.count())
    {
        m_spent.start();
    }

    // False once the budget is spent or a call timed out; otherwise sets the call time-out.
    // Some calls (the state set) report no errors: a call that used up its whole time-out
    // counts as timed out, since the application would not answer the next one either.
    bool next()
    {
        if (m_callTimeoutMs > 0 && m_call.elapsed() >= m_callTimeoutMs && !m_failed) {
            m_failed = true;
            m_slowCall = true;
        }
        if (!m_failed && m_deadline.hasExpired())
            m_failed = true;
        if (m_failed)
            return false;
        ++m_calls;
        const qint64 left = std::max<qint64>(1, m_deadline.remainingTime());
        m_callTimeoutMs = std::min<qint64>(left, m_perCallMs);
        atspi_set_timeout(static_cast<gint>(m_callTimeoutMs), -1);
        m_call.start();
        return true;
    }
    // Looks at a call's error; a time-out or a vanished application ends the lookup.
    bool ok(GError* error)
    {
        if (!error)
            return true;
        if (!m_failed)
            m_error = QString::fromUtf8(error->message);
        m_failed = true;
        g_error_free(error);
        return false;
    }
    bool failed() const { return m_failed || m_deadline.hasExpired(); }
    // A call was refused or cut short: what the lookup found is incomplete.
    bool cutShort() const { return m_failed; }

    // Why the lookup ended early, for the log: "a call took over 40 ms (3 calls, 52 ms)".
    QString whyFailed() const
    {
        const QString cause = m_slowCall ? QStringLiteral("a call took over %1 ms").arg(m_callTimeoutMs)
            : !m_error.isEmpty()         ? m_error
                                         : QStringLiteral("the time was spent");
        return QStringLiteral("%1 (%2 calls, %3 ms)").arg(cause).arg(m_calls).arg(m_spent.elapsed());
    }

private:
    QDeadlineTimer m_deadline;
    QElapsedTimer m_call;
    QElapsedTimer m_spent;
    qint64 m_perCallMs;
    qint64 m_callTimeoutMs = 0;
    int m_calls = 0;
    bool m_failed = false;
    bool m_slowCall = false;
    QString m_error;
};

inline QString fromUtf8(gchar* text)
{
    const QString s = QString::fromUtf8(text);
    g_free(text);
    return s;
}

inline bool hasState(AtspiAccessible* object, AtspiStateType state)
{
    AtspiStateSet* set = atspi_accessible_get_state_set(object);
    if (!set)
        return false;
    const bool has = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return has;
}

// The process behind an accessible, or 0 when it cannot be told.
inline qint64 processOf(AtspiAccessible* object)
{
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(object, &error);
    if (error) {
        g_error_free(error);
        return 0;
    }
    return qint64(pid);
}

} // namespace atspi
