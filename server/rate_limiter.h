// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tolvane::server {

class Store;

// Sliding-window counter per key ("ip:127.0.0.1", "user:A@B.C", ...), kept in the store so
// that every instance on one database counts the same events and a restart forgets none.
class RateLimiter {
public:
    RateLimiter(Store& store, std::string name, int maxEvents, std::chrono::seconds window)
        : m_store(store), m_name(std::move(name)), m_max(maxEvents),
          m_window(static_cast<int>(window.count()))
    {
    }

    // True when `key` has used up its events in the current window.
    bool blocked(const std::string& key);
    void record(const std::string& key);
    // Seconds until the oldest event in the window expires (at least 1).
    int retryAfter(const std::string& key);
    void clear(const std::string& key);

private:
    std::string bucket(const std::string& key) const { return m_name + ":" + key; }

    Store& m_store;
    std::string m_name;
    int m_max;
    int m_window;
};

// Failed password sign-ins, counted so that guessing cannot lock the owner out: tight per
// address and per (account, address), which stops one guesser; per account only loose,
// with delays that grow with the failures from everywhere but never exceed a minute, and
// that skip addresses the account signed in from lately. Successes are not counted.
class LoginThrottle {
public:
    static constexpr int kPerAddress = 20;
    static constexpr int kPerAccountAndAddress = 10;
    static constexpr auto kWindow = std::chrono::minutes(15);
    static constexpr int kAccountFreeFailures = 20;
    static constexpr auto kAccountWindow = std::chrono::hours(1);
    static constexpr int kAccountMaxDelaySeconds = 60;
    static constexpr auto kKnownAddressDays = 30;

    explicit LoginThrottle(Store& store) : m_store(store) {}

    // Seconds to wait before this attempt may be checked; 0 when it may go ahead.
    int wait(const std::string& address, const std::string& account);
    void failed(const std::string& address, const std::string& account);
    void succeeded(const std::string& address, const std::string& account);

    // The per-account delay after `failures` failures in the account window.
    static int accountDelay(int failures);

private:
    Store& m_store;
};

// The address that throttles count for a request: the peer's own, or, when the peer is one
// of `trustedProxies` (a proxy in front of several instances), the nearest address in
// X-Forwarded-For that is not itself a trusted proxy. Behind a proxy every request would
// otherwise come from the proxy, and one guesser would throttle everyone.
std::string clientAddress(const std::string& peer, const std::string& forwardedFor,
                          const std::vector<std::string>& trustedProxies);

} // namespace tolvane::server
