/*
 * Holds either a result or the error that prevented it. A function returns its value directly or
 * wraps a failure with unexpected(), and the converting constructors turn either into an Expected.
 * The accessors check the state by assert, so callers test has_value() before they read.
 */
#pragma once
// A small result type: a value or an error. Kept to C++20 (no <expected>) so that clang 14 can
// compile the address parser for libFuzzer.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qor::relay {

// A distinct wrapper, so that an error is told from a value even when T and E are the same type.
template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E>
class Expected {
public:
    // Alternatives are chosen by index, not by type: Expected<std::string, std::string> would be
    // ambiguous otherwise.
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(v_);
    }
    // On a temporary the value is moved out, which lets a move-only result leave.
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(v_));
    }
    E& error() & {
        assert(!has_value());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!has_value());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(v_));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> v_;
};

// Success carries nothing; failure carries the error.
template <class E>
class Expected<void, E> {
public:
    // No error stored means success, so `return {};` reports it.
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> u) : error_(std::move(u.error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    const E& error() const& {
        assert(!has_value());
        return *error_;
    }
    E&& error() && {
        assert(!has_value());
        return std::move(*error_);
    }

private:
    std::optional<E> error_;
};

}  // namespace qor::relay
