#include "relay/tls/probe.hpp"

namespace qor::relay {

boost::asio::awaitable<Expected<std::string, ConnectError>> probe_fingerprint(
    const ServerAddress& target, ConnectTimeouts timeouts) {
    std::optional<std::string> no_pin;
    auto connected = co_await connect_upstream(target, std::move(no_pin), timeouts);
    if (!connected) co_return unexpected(std::move(connected).error());
    // Closed at once: no close_notify, no application data, nothing more read.
    connected->stream.close();
    co_return std::move(connected->fingerprint);
}

}  // namespace qor::relay
