// SPDX-License-Identifier: MIT
#pragma once

#include <utility>
#include <variant>

// A value, or the reason it could not be had: the answer of a fallible call at a
// boundary of the client (the account API, loading a library, ...). The reason type says
// what the caller can tell apart (AuthClient::Error has a kind and the text to show).
// Lives in the lowest layer so that every layer above can return one.
template<class T, class E> class Outcome {
public:
    Outcome(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    Outcome(E error) : m_data(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_data.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return std::get<0>(m_data); }
    T& value() & { return std::get<0>(m_data); }
    T&& value() && { return std::get<0>(std::move(m_data)); }
    const T* operator->() const { return &value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(m_data); }

private:
    std::variant<T, E> m_data;
};
