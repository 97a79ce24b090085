#pragma once
// How the relay speaks Asio, in one place: awaited operations give their error as a value (a
// tuple) instead of throwing, and spawned coroutines end through one completion that stops a
// debug build on a stray exception.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qor::relay {

// co_await op(…, use_tuple) gives std::tuple<error_code, …>.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The webview's connection: a TCP socket whose operations, and the free functions given it (Asio's
// and Beast's reads and writes), take use_tuple when no token is given.
using Socket = decltype(use_tuple)::as_default_on_t<boost::asio::ip::tcp::socket>;

// The completion of a coroutine spawned to run on its own (a connection, a tunnel, an accept
// loop). Failures are values in this code, so an exception here is a programming error: debug
// builds stop on it with its text; release builds end that coroutine only.
struct SpawnedEnd {
    void operator()(std::exception_ptr error) const noexcept {
#ifndef NDEBUG
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exception in a spawned coroutine: %s\n", e.what());
        } catch (...) {
            std::fputs("exception in a spawned coroutine\n", stderr);
        }
        std::abort();
#else
        (void)error;
#endif
    }
};
inline constexpr SpawnedEnd spawned_end{};

}  // namespace qor::relay
