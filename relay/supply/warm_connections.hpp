#pragma once
// Upstream connections made before they are needed. A server 50 to 150 ms away costs a TCP and a
// TLS handshake, two round trips, before a request can even leave: each loop of a relay keeps a
// few connections that have finished both (the pin checked in their own handshake) and have
// carried nothing, and a request takes one instead of waiting for its own. Each still carries one
// request only. The set follows demand while requests come, and holds nothing once they stop.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/supply/relay_state.hpp"
#include "relay/tls/tls_stream.hpp"
#include "relay/values/boot_clock.hpp"

namespace qor::relay {

// Shared by the sets of one relay: at most one check of the server's certificate at a time, none
// soon after the last but those planned, and the plan after one that found the server
// unreachable (WarmPolicy::check_again_after): one set holds it, the one whose check planned it.
// Any thread.
class CheckGate {
public:
    static constexpr BootClock::duration GAP = std::chrono::seconds(10);
    // A check of the relay's own accord (a tunnel ended, a connection failed).
    bool begin(BootClock::time_point now);
    // A planned check, whose time has come: false, and the plan is dropped, while another runs
    // (that one's end plans anew).
    bool begin_planned();
    // The planned check will not run: its set stopped.
    void drop_plan();

    enum class Found { pinned, changed, unreachable };
    struct Outcome {
        bool server_back = false;  // pinned, after one found the server unreachable
        // When the next check is due, from now, for the set that made this one to plan.
        std::optional<BootClock::duration> again;
    };
    // The check begun at `began` ended at `now`; `pages_open`: a window shows a page of the relay.
    Outcome end(BootClock::time_point began, BootClock::time_point now, Found found,
                bool pages_open, const WarmPolicy& policy);

private:
    std::mutex mutex_;  // held for a few assignments, never across a wait
    bool running_ = false;
    std::optional<BootClock::time_point> ended_;
    bool lost_ = false;     // the last check found the server unreachable
    bool planned_ = false;  // a set waits to make the next check
    std::size_t step_ = 0;  // checks planned since the server was found unreachable
};

// One loop's warm connections for one relay. Lives on that loop: every call but stop() and forget()
// is made there. Shared by the relay (which stops it) and by its preparations and timer while they
// run.
class WarmSet : public std::enable_shared_from_this<WarmSet> {
public:
    // share: this loop's part of WarmPolicy::at_most; gate: the relay's.
    WarmSet(boost::asio::any_io_executor loop, std::shared_ptr<const RelayState> state,
            std::size_t share, std::shared_ptr<CheckGate> gate);
    WarmSet(const WarmSet&) = delete;
    WarmSet& operator=(const WarmSet&) = delete;

    // A request needs a connection: a ready one that is still quiet (the server has neither closed
    // it nor sent anything but session tickets), or none, and then the caller connects itself.
    // Either way the request counts as demand until request_ended(), and replacements start.
    std::optional<TlsStream> take();
    void request_ended();
    // The user is back at a page of this relay after a pause: connections are made as if a
    // request had come, as many as the last busy moment wanted, unless some are ready already.
    // Nothing follows if no request comes.
    void prepare_ahead();
    // Something failed that a changed certificate may explain (a tunnel the server ended, a
    // connection that could not be made) where no request may follow to show it: one connection
    // of the relay's own, if the gate lets it; a changed certificate is then told as a request's
    // answer would tell it (RelayCallbacks::on_cert_changed).
    void check_certificate();

    // Any thread: closes every connection, ready or in preparation, and prepares nothing more.
    void stop();
    // Any thread: closes the ready connections and abandons those being made (the server's
    // certificate has changed since, or the machine slept, or the network changed); preparing goes
    // on with the next request.
    void forget();
    // Called on this loop when a connection made ahead met a certificate other than the pinned
    // one; the relay passes it on to every loop's set. Set once, before any request.
    std::function<void()> on_cert_changed;

private:
    using Clock = BootClock;
    struct Ready {
        TlsStream stream;
        Clock::time_point since;
    };

    Clock::time_point now() const;
    void note_demand(Clock::time_point now, std::size_t peak);
    std::size_t demand(Clock::time_point now) const;
    bool active(Clock::time_point now) const;
    void replenish();
    void prepare(bool check = false);
    void checked(BootClock::time_point began, CheckGate::Found found);
    void plan_check(BootClock::duration after);
    void planned_check();
    void prepared(std::optional<TlsStream> stream, bool cert_changed);
    Clock::duration retired_after() const;
    void arm();
    // Lets go of what has been ready too long, or of everything once requests have stopped.
    void sweep(Clock::time_point at);
    void expired();
    void stop_here();

    const boost::asio::any_io_executor loop_;
    const std::shared_ptr<const RelayState> state_;
    const std::size_t share_;
    const std::shared_ptr<CheckGate> gate_;
    std::deque<Ready> ready_;     // oldest first
    std::deque<Ready> retiring_;  // ready for too long, until their replacements are: oldest first
    std::list<boost::asio::cancellation_signal> preparing_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer check_timer_;  // armed only for a planned check
    std::size_t in_flight_ = 0;
    // The most requests in flight at once in each of the last seconds, by second.
    struct Second {
        std::int64_t second = -1;
        std::size_t peak = 0;
    };
    std::array<Second, 32> peaks_{};
    // The demand when connections were last let go: what a return after a pause prepares for.
    std::size_t last_demand_ = 0;
    Clock::time_point last_request_;
    Clock::time_point armed_for_ = Clock::time_point::max();  // the timer's moment, if any
    bool failed_ = false;  // a preparation failed: nothing more until the next request
    bool stopped_ = false;
};

// A request's claim on its loop's warm connections, from take() to the end of its answer.
class WarmDemand {
public:
    explicit WarmDemand(WarmSet& set) : set_(set) {}
    ~WarmDemand() {
        if (took_) set_.request_ended();
    }
    WarmDemand(const WarmDemand&) = delete;
    WarmDemand& operator=(const WarmDemand&) = delete;
    std::optional<TlsStream> take() {
        took_ = true;
        return set_.take();
    }

private:
    WarmSet& set_;
    bool took_ = false;
};

}  // namespace qor::relay
