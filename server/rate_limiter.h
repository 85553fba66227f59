// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tolvane::server {

// Sliding-window counter per key ("login:ip:127.0.0.1", "login:user:a@b.c", ...).
// Kept in memory: a restart forgets it, which is acceptable for throttling guesses.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(int maxEvents, std::chrono::seconds window) : m_max(maxEvents), m_window(window) {}

    // True when `key` has used up its events in the current window.
    bool blocked(const std::string& key);
    void record(const std::string& key);
    // Seconds until the oldest event in the window expires (at least 1).
    int retryAfter(const std::string& key);
    void clear(const std::string& key);

private:
    void prune(std::deque<Clock::time_point>& events, Clock::time_point now);

    int m_max;
    std::chrono::seconds m_window;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::deque<Clock::time_point>> m_events;
};

} // namespace tolvane::server
