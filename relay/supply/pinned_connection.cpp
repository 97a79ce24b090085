#include "relay/supply/pinned_connection.hpp"

#include <optional>
#include <string>
#include <utility>

namespace qor::relay {

namespace asio = boost::asio;

asio::awaitable<Expected<TlsStream, ConnectError>> connect_now(const RelayState& state) {
    std::optional<std::string> pin = state.pinned_fingerprint;
    auto connected = co_await connect_upstream(state.target, std::move(pin), state.tuning.timeouts,
                                               state.tuning.liveness);
    if (!connected) co_return unexpected(std::move(connected).error());
    co_return std::move(connected->stream);
}

}  // namespace qor::relay
