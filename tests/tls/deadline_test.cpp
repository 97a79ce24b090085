// within(): an operation guarded by a timer, on one single-threaded loop.

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/tls/asio_wording.hpp"
#include "relay/tls/deadline.hpp"
#include "relay/tls/tls_error.hpp"
#include "relay/values/error_text.hpp"
#include "tests/support/support.hpp"

namespace qor::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DeadlineTest : public ::testing::Test {
protected:
    Runtime runtime{1};
};

// One 5 s timer guards two operations in turn. The three codes stand for the quick wait's success,
// a deadline still ahead, and the refused connection; the error fault is just a marker that would
// show in the second place if the expiry had passed.
TEST_F(DeadlineTest, OperationFirstKeepsItsResultAndFreesTheTimer) {
    auto task = []() -> asio::awaitable<std::vector<error_code>> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer deadline(ex, 5s);
        asio::steady_timer quick(ex, 10ms);
        std::vector<error_code> codes;
        // With asio::deferred the wait is only packaged, not started. It starts inside within(),
        // which can therefore attach its own handler and cancellation to it.
        auto waiting = quick.async_wait(asio::deferred);
        auto [ec] = co_await within(deadline, std::move(waiting), use_tuple);
        codes.push_back(ec);
        // Only our own wait was cancelled: the deadline still stands for the next operation.
        codes.push_back(deadline.expiry() > Clock::now() ? error_code{}
                                                         : error_code(asio::error::fault));
        // An operation that fails on its own keeps its own error.
        tcp::socket socket(ex);
        auto connecting = socket.async_connect(
            {asio::ip::make_address("127.0.0.1"), test::free_port()}, asio::deferred);
        auto [connect_ec] = co_await within(deadline, std::move(connecting), use_tuple);
        codes.push_back(connect_ec);
        co_return codes;
    };
    const auto codes = test::run_await(runtime, task());
    EXPECT_EQ(codes, (std::vector<error_code>{{}, {}, asio::error::connection_refused}));
}

TEST_F(DeadlineTest, ExpiryCancelsTheOperation) {
    test::FullBacklogListener silent;
    auto task = [](std::uint16_t port) -> asio::awaitable<std::pair<error_code, Clock::duration>> {
        auto ex = co_await asio::this_coro::executor;
        // The clock is read before the timer is set, so the measured time includes the full 100
        // ms; read afterwards, it could come out slightly short.
        const auto start = Clock::now();
        asio::steady_timer deadline(ex, 100ms);
        tcp::socket socket(ex);
        auto connecting =
            socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::deferred);
        auto [ec] = co_await within(deadline, std::move(connecting), use_tuple);
        co_return std::pair{ec, Clock::now() - start};
    };
    const auto [ec, took] = test::run_await(runtime, task(silent.port()));
    // Cancelling the connection would by itself give operation_aborted. The distinct code lets a
    // caller tell a deadline from a cancellation that it asked for.
    EXPECT_EQ(ec, DeadlineErrc::expired) << ec.message();
    EXPECT_EQ(failure_text(ec), "délai dépassé");
    EXPECT_GE(took, 100ms);
}

TEST_F(DeadlineTest, OneTimerGuardsOperationsSideBySide) {
    using namespace asio::experimental::awaitable_operators;
    auto task = []() -> asio::awaitable<std::pair<error_code, error_code>> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer deadline(ex, 150ms);
        asio::steady_timer quick(ex, 10ms), slow(ex, 10s);
        // Captures by reference, which holds because both calls are awaited in the frame that owns
        // the timers.
        auto guarded = [&](asio::steady_timer& t) -> asio::awaitable<error_code> {
            auto waiting = t.async_wait(asio::deferred);
            auto [ec] = co_await within(deadline, std::move(waiting), use_tuple);
            co_return ec;
        };
        // The quick one finishing first must not take the deadline away from the slow one.
        auto [a, b] = co_await (guarded(quick) && guarded(slow));
        co_return std::pair{a, b};
    };
    // The quick wait ends after 10 ms with no error; the slow one would need 10 s and is stopped
    // by the same deadline at 150 ms.
    const auto [quick, slow] = test::run_await(runtime, task());
    EXPECT_FALSE(quick) << quick.message();
    EXPECT_EQ(slow, DeadlineErrc::expired) << slow.message();
}

TEST_F(DeadlineTest, CancellingTheCallerCancelsTheOperation) {
    using namespace asio::experimental::awaitable_operators;
    auto task = []() -> asio::awaitable<std::pair<std::size_t, Clock::duration>> {
        auto ex = co_await asio::this_coro::executor;
        const auto start = Clock::now();
        // Both the deadline and the guarded wait last 10 s, so within the first seconds only the
        // 50 ms timer can end anything.
        asio::steady_timer deadline(ex, 10s), slow(ex, 10s), abandon(ex, 50ms);
        auto guarded = [&]() -> asio::awaitable<error_code> {
            auto waiting = slow.async_wait(asio::deferred);
            auto [ec] = co_await within(deadline, std::move(waiting), use_tuple);
            co_return ec;
        };
        // The operator returns only when the cancelled branch has ended too. Index 1 says merely
        // that the timer won; it is the elapsed time that shows whether cancellation got through
        // within() to the inner wait. If it did not, the whole would take 10 s and break the 5 s
        // bound.
        auto winner = co_await (guarded() || abandon.async_wait(use_tuple));
        co_return std::pair{winner.index(), Clock::now() - start};
    };
    const auto [winner, took] = test::run_await(runtime, task());
    EXPECT_EQ(winner, 1u);
    EXPECT_LT(took, 5s) << "the guarded operation was not cancelled with its caller";
}

}  // namespace
}  // namespace qor::relay
