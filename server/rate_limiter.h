// SPDX-License-Identifier: MIT
#pragma once

#include "server/store.h"

#include <chrono>
#include <string>
#include <vector>

namespace tolvane::server {

// Sliding-window counter per key ("ip:127.0.0.1", "user:A@B.C", ...), kept in the store so
// that every instance on one database counts the same events and a restart forgets none.
class RateLimiter {
public:
    RateLimiter(Store& store, std::string name, int maxEvents, std::chrono::seconds window)
        : m_store(store), m_name(std::move(name)), m_max(maxEvents),
          m_window(static_cast<int>(window.count()))
    {
    }

    // Takes one event for `key` before the attempt is checked (see Store::reserveThrottle);
    // give it back with Store::giveBackThrottle when the attempt must not count.
    ThrottleReservation reserve(const std::string& key);
    // The limit for `key`, to reserve together with others in one step.
    ThrottleLimit limit(const std::string& key) const { return {bucket(key), m_window, m_max}; }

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

    // Takes this attempt's place in every count before the password is checked, or says
    // how long to wait. A failed attempt keeps its place; call succeeded() for a right one.
    ThrottleReservation begin(const std::string& address, const std::string& account);
    // Gives the attempt's place back and remembers the address as one the owner uses.
    void succeeded(const std::string& address, const std::string& account,
                   const ThrottleReservation& attempt);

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
