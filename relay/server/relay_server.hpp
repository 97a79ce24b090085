#pragma once
// The loopback HTTP/1.1 relay: its immutable state, its handle, and how it starts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/supply/relay_state.hpp"
#include "relay/tls/upstream.hpp"
#include "relay/values/expected.hpp"
#include "relay/values/server_address.hpp"

namespace qor::relay {

class AcceptTask;  // private to the relay

// Owning a RelayHandle keeps the relay accepting; dropping it stops the relay: its listener, the
// connections waiting for a request, and every connection made ahead or being made. Requests and
// tunnels under way end on their own.
class RelayHandle {
public:
    RelayHandle(boost::asio::ip::tcp::endpoint local_addr, std::shared_ptr<const RelayState> shared,
                std::shared_ptr<AcceptTask> task);
    RelayHandle(RelayHandle&&) noexcept;
    RelayHandle& operator=(RelayHandle&&) noexcept;
    ~RelayHandle();

    std::uint16_t port() const { return local_addr_.port(); }
    std::string url() const;  // "http://127.0.0.1:PORT/"
    const boost::asio::ip::tcp::endpoint& local_addr() const { return local_addr_; }
    const RelayState& state() const { return *shared_; }
    // Any thread, never waiting. After a resume or a change of network: the connections made
    // ahead go, as they may be dead. When the user comes back to a page: connections are made as
    // if a request had come (WarmSet::prepare_ahead).
    void forget_made_ahead() const;
    void prepare_ahead() const;

private:
    boost::asio::ip::tcp::endpoint local_addr_;
    std::shared_ptr<const RelayState> shared_;
    std::shared_ptr<AcceptTask> task_;
};

// Binds 127.0.0.1:preferred_port (then any port), spawns the accept loop on the first of `loops`
// (each a single-threaded loop, not empty) and hands the accepted connections to the loops in
// turn: to the first WarmPolicy::at_most / at_least of them at most. For its own windows, the
// relay makes a new secret (RelayState::secret). The error is the system's text,
// "{message} (os error {n})".
Expected<RelayHandle, std::string> start_relay(std::vector<boost::asio::any_io_executor> loops,
                                               ServerAddress target, std::string pinned_fingerprint,
                                               std::uint16_t preferred_port,
                                               RelayCallbacks callbacks, RelayTuning tuning = {},
                                               Admission admission = Admission::own_windows);
// Everything on one loop.
Expected<RelayHandle, std::string> start_relay(const boost::asio::any_io_executor& executor,
                                               ServerAddress target, std::string pinned_fingerprint,
                                               std::uint16_t preferred_port,
                                               RelayCallbacks callbacks, RelayTuning tuning = {},
                                               Admission admission = Admission::own_windows);

}  // namespace qor::relay
