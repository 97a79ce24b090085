#pragma once
// A value shared between threads behind a mutex of its own.

#include <mutex>
#include <utility>

namespace qor::relay {

// A value that several threads may copy, take or replace; the lock is held for that one step
// only, and a replaced value is destroyed after the lock is released (so that a destructor that
// stops work never runs under it). T may be move-only: get() is then unusable, read() is not.
template <class T>
class Guarded {
public:
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) { exchange(std::move(value)); }
    // Stores `value` and gives back the one it replaces.
    T exchange(T value) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(value));
    }
    // Takes the value out, leaving T{}, when `test` holds for it; else T{}. `test` as `copy`.
    template <class F>
    T take_if(F&& test) {
        std::lock_guard lock(mutex_);
        if (!std::forward<F>(test)(std::as_const(value_))) return T{};
        return std::exchange(value_, T{});
    }
    // What `copy` makes of the value, under the lock: for part of a value that cannot be copied
    // whole. `copy` must be short and take no other lock.
    template <class F>
    auto read(F&& copy) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(copy)(std::as_const(value_));
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace qor::relay
