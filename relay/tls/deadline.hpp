#pragma once
// Deadlines for asynchronous operations, kept by a timer instead of raced against one.
//
//   asio::steady_timer deadline(executor, std::chrono::seconds(10));
//   auto [ec] = co_await within(deadline, socket.async_connect(endpoint, asio::deferred),
//                               asio::as_tuple(asio::use_awaitable));
//   if (ec == DeadlineErrc::expired) …
//
// within(timer, operation, token) starts `operation` (a deferred asynchronous operation whose
// completion's first argument is an error_code) and a wait on `timer`:
//   - the operation completes first: the wait is cancelled, the operation's result is delivered
//     as it is;
//   - the timer expires first: the operation is cancelled (terminal cancellation) and, when it
//     has completed, its result is delivered with its error replaced by DeadlineErrc::expired.
//     An operation must therefore support per-operation cancellation (Asio's sockets, timers and
//     resolvers, and composed operations built on them, do); one that ignores it is waited for.
// A cancellation of the caller itself (its handler's cancellation slot, e.g. an abandoned
// coroutine) is passed on to the operation.
//
// The timer belongs to the caller and only its own wait is cancelled, so one timer may guard
// several operations, one after the other (one expiry for a whole phase: every connect of a
// list of addresses) or side by side. The expiry is the timer's: set it once, then guard.
//
// No coroutine, strand or parallel group is involved: one small shared state, one timer wait.
// Everything runs on the executor associated with the completion handler (a coroutine's own),
// which must be a single thread's: a single-threaded io_context, as every loop of the relay is.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace qor::relay {

inline constexpr std::string_view TIMED_OUT_TEXT = "délai dépassé";

enum class DeadlineErrc {
    expired = 1,  // TIMED_OUT_TEXT
};
inline const boost::system::error_category& deadline_category() {
    class Category final : public boost::system::error_category {
    public:
        const char* name() const noexcept override { return "qor.deadline"; }
        std::string message(int) const override { return std::string(TIMED_OUT_TEXT); }
    };
    static const Category category;
    return category;
}
inline boost::system::error_code make_error_code(DeadlineErrc e) {
    return {static_cast<int>(e), deadline_category()};
}

}  // namespace qor::relay

namespace boost::system {
template <>
struct is_error_code_enum<qor::relay::DeadlineErrc> : std::true_type {};
}  // namespace boost::system

namespace qor::relay {

namespace detail {

// Shared by the operation's completion and the timer's: freed when both have run (or have
// been destroyed with their loop).
template <class Handler>
struct Within {
    explicit Within(Handler h) : handler(std::move(h)) {}
    std::optional<Handler> handler;  // until delivered
    boost::asio::cancellation_signal operation_cancel;
    boost::asio::cancellation_signal wait_cancel;
    bool done = false;     // the operation has completed
    bool expired = false;  // the timer expired first
};

template <class Handler, class... Args>
void deliver(Within<Handler>& state, boost::system::error_code ec, Args&&... args) {
    state.done = true;
    state.wait_cancel.emit(boost::asio::cancellation_type::terminal);
    Handler handler = std::move(*state.handler);
    state.handler.reset();
    auto outer = boost::asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) outer.clear();
    if (state.expired) ec = DeadlineErrc::expired;
    std::move(handler)(ec, std::forward<Args>(args)...);
}

template <class... Args>
struct WithinInitiation {
    template <class Handler, class Operation>
    void operator()(Handler handler, boost::asio::steady_timer* timer, Operation operation) const {
        auto executor = boost::asio::get_associated_executor(handler, timer->get_executor());
        auto state = std::make_shared<Within<Handler>>(std::move(handler));

        auto outer = boost::asio::get_associated_cancellation_slot(*state->handler);
        if (outer.is_connected()) {
            // Cleared before delivery, so the raw pointer never outlives the state.
            Within<Handler>* raw = state.get();
            outer.assign(
                [raw](boost::asio::cancellation_type type) { raw->operation_cancel.emit(type); });
        }

        timer->async_wait(boost::asio::bind_cancellation_slot(
            state->wait_cancel.slot(),
            boost::asio::bind_executor(executor, [state](boost::system::error_code ec) {
                if (ec || state->done) return;
                state->expired = true;
                state->operation_cancel.emit(boost::asio::cancellation_type::terminal);
            })));

        std::move(operation)(boost::asio::bind_cancellation_slot(
            state->operation_cancel.slot(),
            boost::asio::bind_executor(executor,
                                       [state](boost::system::error_code ec, Args... args) {
                                           deliver(*state, ec, std::move(args)...);
                                       })));
    }
};

template <class Signature>
struct WithinFor;

template <class... Args>
struct WithinFor<void(boost::system::error_code, Args...)> {
    using Initiation = WithinInitiation<Args...>;
};

}  // namespace detail

template <class Operation, class Token>
auto within(boost::asio::steady_timer& timer, Operation&& operation, Token&& token) {
    using Signature = boost::asio::completion_signature_of_t<std::decay_t<Operation>>;
    using Initiation = typename detail::WithinFor<Signature>::Initiation;
    return boost::asio::async_initiate<Token, Signature>(Initiation{}, token, &timer,
                                                         std::forward<Operation>(operation));
}

}  // namespace qor::relay
