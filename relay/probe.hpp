#pragma once
// Learns the fingerprint a server presents without trusting it and without sending it any
// application data.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay/expected.hpp"
#include "relay/server_address.hpp"
#include "relay/upstream.hpp"

namespace qor::relay {

boost::asio::awaitable<Expected<std::string, ConnectError>> probe_fingerprint(
    const ServerAddress& target, ConnectTimeouts timeouts = {});

}  // namespace qor::relay
