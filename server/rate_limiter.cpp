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

bool RateLimiter::blocked(const std::string& key)
{
    return m_store.throttleWindow(bucket(key), m_window).count >= m_max;
}

void RateLimiter::record(const std::string& key)
{
    m_store.recordThrottle(bucket(key), m_window);
}

int RateLimiter::retryAfter(const std::string& key)
{
    const std::int64_t freeAt = m_store.throttleFreeAt(bucket(key), m_window, m_max);
    return std::max<int>(1, static_cast<int>(freeAt - Store::now()));
}

void RateLimiter::clear(const std::string& key)
{
    m_store.clearThrottle(bucket(key));
}

int LoginThrottle::accountDelay(int failures)
{
    if (failures < kAccountFreeFailures)
        return 0;
    const int doublings = std::min(failures - kAccountFreeFailures, 6);
    return std::min(1 << doublings, kAccountMaxDelaySeconds);
}

int LoginThrottle::wait(const std::string& address, const std::string& account)
{
    const std::int64_t t = Store::now();
    auto windowWait = [&](const std::string& bucket, int max) {
        const std::int64_t freeAt = m_store.throttleFreeAt(bucket, kWindowSeconds, max);
        return freeAt == 0 ? 0 : std::max<int>(1, static_cast<int>(freeAt - t));
    };
    if (const int w = windowWait("login-ip:" + address, kPerAddress))
        return w;
    if (const int w = windowWait(pairKey(address, account), kPerAccountAndAddress))
        return w;
    const ThrottleWindow failures = m_store.throttleWindow("login-user:" + account, kAccountWindowSeconds);
    const int delay = accountDelay(failures.count);
    if (delay == 0 || t >= failures.newest + delay)
        return 0;
    // The owner coming back from where they signed in before is not slowed by others' guesses.
    if (m_store.throttleWindow("login-known:" + pairKey(address, account), kKnownAddressSeconds).count > 0)
        return 0;
    return static_cast<int>(failures.newest + delay - t);
}

void LoginThrottle::failed(const std::string& address, const std::string& account)
{
    m_store.recordThrottle("login-ip:" + address, kWindowSeconds);
    m_store.recordThrottle(pairKey(address, account), kWindowSeconds);
    m_store.recordThrottle("login-user:" + account, kAccountWindowSeconds);
}

void LoginThrottle::succeeded(const std::string& address, const std::string& account)
{
    const std::string known = "login-known:" + pairKey(address, account);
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
