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

#include "relay/expected.hpp"
#include "relay/server_address.hpp"
#include "relay/upstream.hpp"
#include "relay/warm_connections.hpp"

namespace qor::relay {

// What the relay grants a webview's connection while it is not being answered. Any local process
// can connect, so none of these may be unbounded. Tunnels have no limit.
struct RelayLimits {
    // From the first byte of a request head to its end.
    std::chrono::steady_clock::duration head_time = std::chrono::seconds(30);
    // Waiting for a request, on a connection used before or never: longer than the webview's own
    // idle limit (60 s), so that the webview normally closes first; then a quiet close.
    std::chrono::steady_clock::duration idle_time = std::chrono::seconds(120);
    // The memory all unfinished request heads of a relay may hold together; beyond it the
    // connection of the oldest one is closed.
    std::size_t heads_memory = 16u << 20;
};

// The shell's side of a relay, called from a runtime thread; either may be empty.
struct RelayCallbacks {
    // The page asked for the way back to the settings.
    std::function<void()> on_settings;
    // A request other than the window's own navigation to a page (a script's, a subresource's, a
    // frame's, a WebSocket) was answered with the changed certificate's page, which the page
    // itself may never show; or the relay's own connection met the changed certificate after a
    // tunnel ended or a connection failed (WarmSet::check_certificate).
    std::function<void()> on_cert_changed;
};

// Times and sizes: fixed in the product, shorter in tests.
struct RelayTuning {
    ConnectTimeouts timeouts;  // 10 s each
    RelayLimits limits;
    WarmPolicy warm;
    Liveness liveness;  // of every connection to the server
};

struct RelayState {
    ServerAddress target;
    std::string pinned_fingerprint;  // as confirmed by the user, not normalised
    std::string local_authority;     // "127.0.0.1:PORT", the only Host the relay accepts
    RelayCallbacks callbacks;
    RelayTuning tuning;
};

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
// turn: to the first WarmPolicy::at_most / at_least of them at most. The error is the system's
// text, "{message} (os error {n})".
Expected<RelayHandle, std::string> start_relay(std::vector<boost::asio::any_io_executor> loops,
                                               ServerAddress target, std::string pinned_fingerprint,
                                               std::uint16_t preferred_port,
                                               RelayCallbacks callbacks, RelayTuning tuning = {});
// Everything on one loop.
Expected<RelayHandle, std::string> start_relay(const boost::asio::any_io_executor& executor,
                                               ServerAddress target, std::string pinned_fingerprint,
                                               std::uint16_t preferred_port,
                                               RelayCallbacks callbacks, RelayTuning tuning = {});

}  // namespace qor::relay
