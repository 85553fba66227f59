// SPDX-License-Identifier: MIT
#include "server/rate_limiter.h"

#include "server/store.h"

#include <algorithm>

namespace tolvane::server {

namespace {

constexpr int kKnownAddressSeconds = LoginThrottle::kKnownAddressDays * 24 * 3600;
const int kWindowSeconds =
    static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(LoginThrottle::kWindow).count());
const int kAccountWindowSeconds =
    static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(LoginThrottle::kAccountWindow).count());

std::string pairKey(const std::string& address, const std::string& account)
{
    return "login-pair:" + account + "|" + address;
}

} // namespace

int LoginThrottle::accountDelay(int failures)
{
    if (failures < kAccountFreeFailures)
        return 0;
    const int doublings = std::min(failures - kAccountFreeFailures, 6);
    return std::min(1 << doublings, kAccountMaxDelaySeconds);
}

ThrottleReservation RateLimiter::reserve(const std::string& key)
{
    return m_store.reserveThrottle({limit(key)});
}

ThrottleReservation LoginThrottle::begin(const std::string& address, const std::string& account)
{
    const std::string user = "login-user:" + account;
    const std::string known = "login-known:" + pairKey(address, account);
    const std::vector<ThrottleLimit> limits{
        {"login-ip:" + address, kWindowSeconds, kPerAddress},
        {pairKey(address, account), kWindowSeconds, kPerAccountAndAddress},
        {user, kAccountWindowSeconds, 0}};
    // The per-account delay counts the attempts in flight too: each one takes its event
    // in the same transaction that reads them.
    return m_store.reserveThrottle(limits, [&](ThrottleView& view) {
        const ThrottleWindow failures = view.window(user, kAccountWindowSeconds);
        const int delay = accountDelay(failures.count);
        const std::int64_t t = Store::now();
        if (delay == 0 || t >= failures.newest + delay)
            return 0;
        // The owner coming back from where they signed in before is not slowed by others' guesses.
        if (view.window(known, kKnownAddressSeconds).count > 0)
            return 0;
        return static_cast<int>(failures.newest + delay - t);
    });
}

void LoginThrottle::succeeded(const std::string& address, const std::string& account,
                              const ThrottleReservation& attempt)
{
    const std::string known = "login-known:" + pairKey(address, account);
    m_store.giveBackThrottle(attempt.ticket);
    m_store.clearThrottle(pairKey(address, account));
    m_store.clearThrottle(known);
    m_store.recordThrottle(known, kKnownAddressSeconds);
}

std::string clientAddress(const std::string& peer, const std::string& forwardedFor,
                          const std::vector<std::string>& trustedProxies)
{
    auto trusted = [&](const std::string& a) {
        return std::find(trustedProxies.begin(), trustedProxies.end(), a) != trustedProxies.end();
    };
    if (!trusted(peer))
        return peer;
    // Each proxy appends the address it saw: read from the right.
    std::size_t end = forwardedFor.size();
    while (end > 0) {
        const std::size_t comma = forwardedFor.rfind(',', end - 1);
        const std::size_t start = comma == std::string::npos ? 0 : comma + 1;
        std::string entry = forwardedFor.substr(start, end - start);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (!entry.empty() && !trusted(entry))
            return entry;
        if (comma == std::string::npos)
            break;
        end = comma;
    }
    return peer;
}

} // namespace tolvane::server
