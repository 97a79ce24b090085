#pragma once
// The one operation that opens a TLS connection to the Qor server: TCP within its deadline, then a
// TLS handshake judged only by the pin, within its own deadline.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay/tls/liveness.hpp"
#include "relay/tls/tls_stream.hpp"
#include "relay/values/connect_error.hpp"
#include "relay/values/expected.hpp"
#include "relay/values/server_address.hpp"

namespace qor::relay {

// The product always uses 10 s for each phase; tests pass shorter ones.
struct ConnectTimeouts {
    std::chrono::steady_clock::duration tcp = std::chrono::seconds(10);
    std::chrono::steady_clock::duration tls = std::chrono::seconds(10);
};

struct UpstreamConnection {
    TlsStream stream;         // ready for application data
    std::string fingerprint;  // presented fingerprint, display form ("" if none was recorded)
};

// Runs entirely on the caller's executor, which must be a single thread's (one loop of the
// runtime): the deadlines are timers on it, not concurrent tasks. Abandoning the coroutine
// (cancelling it) closes whatever connection is pending. pin: any fingerprint text, normalised
// by the verifier; no pin accepts any certificate. The connection finds out a server that drops
// off as `liveness` says, from its TCP connection on.
boost::asio::awaitable<Expected<UpstreamConnection, ConnectError>> connect_upstream(
    const ServerAddress& target, std::optional<std::string> pin, ConnectTimeouts timeouts = {},
    Liveness liveness = {});

}  // namespace qor::relay
