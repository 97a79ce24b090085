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
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/tls_stream.hpp"

namespace qor::relay {

struct RelayState;

// Fixed in the product; tests pass shorter times.
struct WarmPolicy {
    // Connections are kept ready this long after the last request, then all are closed and none
    // is opened until the next one: an idle application holds nothing open at the server.
    std::chrono::steady_clock::duration keep_for = std::chrono::seconds(30);
    // Servers close connections left idle (nginx after 60 s, others sooner): one ready for this
    // long is replaced by a new one. It stays usable until its replacement is ready, for half as
    // long again at most, so that a request never finds the set empty because of a replacement.
    std::chrono::steady_clock::duration ready_for = std::chrono::seconds(10);
    // Ready while requests come, at least.
    std::size_t at_least = 2;
    // Ready or in preparation, for the whole relay (each loop has an equal part). One being
    // replaced is not counted: it stays open until its replacement is ready (a handshake's time).
    std::size_t at_most = 16;
    // Demand is the most requests in flight at once over this window (whole seconds, at most 31),
    // and twice it is prepared: a connection takes about two round trips to get ready. As long as
    // connections are kept, so that a page opened after a pause (the user reading the last one)
    // finds as many as the last.
    std::chrono::seconds demand_window{30};
};

// One loop's warm connections for one relay. Lives on that loop: every call but stop() and forget()
// is made there. Shared by the relay (which stops it) and by its preparations and timer while they
// run.
class WarmSet : public std::enable_shared_from_this<WarmSet> {
public:
    // share: this loop's part of WarmPolicy::at_most.
    WarmSet(boost::asio::any_io_executor loop, std::shared_ptr<const RelayState> state,
            std::size_t share);
    WarmSet(const WarmSet&) = delete;
    WarmSet& operator=(const WarmSet&) = delete;

    // A request needs a connection: a ready one that is still quiet (the server has neither closed
    // it nor sent anything but session tickets), or none, and then the caller connects itself.
    // Either way the request counts as demand until request_ended(), and replacements start.
    std::optional<TlsStream> take();
    void request_ended();

    // Any thread: closes every connection, ready or in preparation, and prepares nothing more.
    void stop();
    // Any thread: closes the ready connections (the server's certificate has changed since they
    // were made); preparing goes on with the next request.
    void forget();
    // Called on this loop when a connection made ahead met a certificate other than the pinned
    // one; the relay passes it on to every loop's set. Set once, before any request.
    std::function<void()> on_cert_changed;

private:
    struct Ready {
        TlsStream stream;
        std::chrono::steady_clock::time_point since;
    };

    std::size_t demand(std::chrono::steady_clock::time_point now) const;
    bool active(std::chrono::steady_clock::time_point now) const;
    void replenish();
    void prepare();
    void prepared(std::optional<TlsStream> stream, bool cert_changed);
    std::chrono::steady_clock::duration retired_after() const;
    void arm();
    void expired();
    void stop_here();

    const boost::asio::any_io_executor loop_;
    const std::shared_ptr<const RelayState> state_;
    const std::size_t share_;
    std::deque<Ready> ready_;     // oldest first
    std::deque<Ready> retiring_;  // ready for too long, until their replacements are: oldest first
    std::list<boost::asio::cancellation_signal> preparing_;
    boost::asio::steady_timer timer_;
    std::size_t in_flight_ = 0;
    // The most requests in flight at once in each of the last seconds, by second.
    struct Second {
        std::int64_t second = -1;
        std::size_t peak = 0;
    };
    std::array<Second, 32> peaks_{};
    std::chrono::steady_clock::time_point last_request_;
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
