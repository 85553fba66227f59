// SPDX-License-Identifier: MIT
#pragma once

#include <utility>
#include <variant>

namespace tolvane::server {

// A value, or the reason there is none. At the HTTP boundary the reason is the response to
// send (`Outcome<User, http::Response>`); elsewhere a message.
template<typename T, typename E> class Outcome {
public:
    Outcome(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    static Outcome failure(E reason) { return Outcome(std::in_place_index<1>, std::move(reason)); }

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(m_v); }
    const T& value() const { return std::get<0>(m_v); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    E& reason() { return std::get<1>(m_v); }
    const E& reason() const { return std::get<1>(m_v); }

private:
    template<std::size_t I, typename V>
    Outcome(std::in_place_index_t<I> i, V&& v) : m_v(i, std::forward<V>(v))
    {
    }
    std::variant<T, E> m_v;
};

} // namespace tolvane::server
