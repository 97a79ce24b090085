#pragma once
// Learns the fingerprint a server presents without trusting it and without sending it any
// application data.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay/tls/upstream.hpp"
#include "relay/values/expected.hpp"
#include "relay/values/server_address.hpp"

namespace qor::relay {

boost::asio::awaitable<Expected<std::string, ConnectError>> probe_fingerprint(
    const ServerAddress& target, ConnectTimeouts timeouts = {});

}  // namespace qor::relay
