#pragma once
// A pinned connection to the relay's server for one request, made now: the one way every upstream
// connection of a relay is made, ahead of a request or for it.

#include <boost/asio/awaitable.hpp>

#include "relay/supply/relay_state.hpp"
#include "relay/tls/tls_stream.hpp"
#include "relay/tls/upstream.hpp"
#include "relay/values/expected.hpp"

namespace qor::relay {

boost::asio::awaitable<Expected<TlsStream, ConnectError>> connect_now(const RelayState& state);

}  // namespace qor::relay
