// SPDX-License-Identifier: MIT
#include "server/rate_limiter.h"

#include <algorithm>

namespace tolvane::server {

void RateLimiter::prune(std::deque<Clock::time_point>& events, Clock::time_point now)
{
    while (!events.empty() && now - events.front() >= m_window)
        events.pop_front();
}

bool RateLimiter::blocked(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(key);
    if (it == m_events.end())
        return false;
    prune(it->second, Clock::now());
    if (it->second.empty()) {
        m_events.erase(it);
        return false;
    }
    return static_cast<int>(it->second.size()) >= m_max;
}

void RateLimiter::record(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    auto& events = m_events[key];
    prune(events, now);
    events.push_back(now);
    // Bound memory per key; older events beyond the limit add nothing.
    while (static_cast<int>(events.size()) > m_max)
        events.pop_front();
    if (m_events.size() > 100000) {
        for (auto i = m_events.begin(); i != m_events.end();) {
            prune(i->second, now);
            i = i->second.empty() ? m_events.erase(i) : std::next(i);
        }
    }
}

int RateLimiter::retryAfter(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(key);
    if (it == m_events.end() || it->second.empty())
        return 1;
    const auto left = m_window - (Clock::now() - it->second.front());
    return std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(left).count()));
}

void RateLimiter::clear(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    m_events.erase(key);
}

} // namespace tolvane::server
