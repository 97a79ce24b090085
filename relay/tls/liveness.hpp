#pragma once
// How a server that silently dropped off (a sleep, a new network, a cable) is found out on an
// upstream connection: by the system's TCP, which asks an idle peer for a sign of life and gives up
// on data the peer never acknowledges. A live server answers those questions in a round trip, so
// long answers and idle consoles of a live server go on.

#include <chrono>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/intrusive/list_hook.hpp>

namespace qor::relay {

// Fixed in the product; tests pass shorter times.
struct Liveness {
    // After this long without a byte from the server, the first probe; then one every `interval`,
    // and the connection ends when the server has answered none of them for `unacknowledged`.
    std::chrono::seconds idle{30};
    std::chrono::seconds interval{10};
    // Data sent and not acknowledged for this long ends the connection too.
    std::chrono::milliseconds unacknowledged{30000};
    // How long a check (check_upstreams_now) gives a server to answer its probe.
    std::chrono::milliseconds check_time{5000};
};

// Sets the socket's keepalive and its limit on unacknowledged data. Best effort: a socket that
// refuses stays as it was.
void apply_liveness(int fd, const Liveness& liveness);

// True when the peer has left data sent on `fd` unacknowledged, and acknowledged nothing at all,
// for `silence` or more: the connection died while it was quiet. A live peer acknowledges within
// a round trip, however long it takes to answer.
bool left_unacknowledged(int fd, std::chrono::steady_clock::duration silence);

// Any thread. Every upstream connection open on these loops asks its server for a sign of life
// now (after a resume or a change of network, when a peer may be gone however recently it spoke):
// one that stays silent for its check_time ends, the others go on as before.
void check_upstreams_now(const std::vector<boost::asio::any_io_executor>& loops);

namespace detail {

// An upstream connection as its loop's checks know it; unlinked when the connection closes. Lives
// on that loop.
struct Watched
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    int fd = -1;
    Liveness liveness;
};

// On the loop: `watched` (its fd and liveness set) joins the loop's connections.
void watch(const boost::asio::any_io_executor& loop, Watched& watched);

}  // namespace detail

}  // namespace qor::relay
