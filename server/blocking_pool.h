// SPDX-License-Identifier: MIT
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <type_traits>

namespace tolvane::server {

// A few threads for work that blocks (database calls, password hashing, writing mail), so
// the threads that run the connections never wait for it. The awaiting coroutine resumes
// on its own executor with the result, or with the exception the work threw.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : m_pool(threads) {}
    ~BlockingPool() { m_pool.join(); }

    template<typename F> boost::asio::awaitable<std::invoke_result_t<F&>> run(F work)
    {
        using R = std::invoke_result_t<F&>;
        co_return co_await boost::asio::co_spawn(
            m_pool, [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
            boost::asio::use_awaitable);
    }

    void stop() { m_pool.stop(); }

private:
    boost::asio::thread_pool m_pool;
};

} // namespace tolvane::server
