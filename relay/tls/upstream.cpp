#include "relay/tls/upstream.hpp"

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/tls/asio_wording.hpp"
#include "relay/tls/deadline.hpp"
#include "relay/tls/private_sockets.hpp"
#include "relay/values/error_text.hpp"

namespace qor::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const std::string TLS_TIMED_OUT = std::string(TIMED_OUT_TEXT) + " pendant la poignée de main TLS";
constexpr std::string_view INVALID_SERVER_NAME = "nom de serveur invalide";
constexpr std::string_view NO_ADDRESS_TEXT = "could not resolve to any address";

// Asio's resolver keeps getaddrinfo on its own thread and, once started, completes only when
// getaddrinfo returns, even if cancelled. This wrapper completes at once on cancellation (so
// that a deadline is a deadline) and drops the late result. Both completions are delivered on
// the caller's executor, so they never run at the same time.
template <class Token>
auto async_resolve_abandonable(tcp::resolver& resolver, const std::string& host,
                               const std::string& service, Token&& token) {
    using Results = tcp::resolver::results_type;
    return asio::async_initiate<Token, void(error_code, Results)>(
        [](auto handler, tcp::resolver* resolver, std::string host, std::string service) {
            using Handler = decltype(handler);
            auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
            auto ex = asio::get_associated_executor(**pending, resolver->get_executor());
            auto slot = asio::get_associated_cancellation_slot(**pending);
            if (slot.is_connected()) {
                slot.assign([pending, ex](asio::cancellation_type) {
                    if (!*pending) return;
                    auto h = std::move(**pending);
                    pending->reset();
                    asio::post(ex, [h = std::move(h)]() mutable {
                        std::move(h)(asio::error::operation_aborted, Results{});
                    });
                });
            }
            const auto flags = tcp::resolver::numeric_service;
            resolver->async_resolve(
                host, service, flags,
                asio::bind_executor(ex, [pending](error_code ec, Results results) {
                    if (!*pending) return;
                    auto h = std::move(**pending);
                    pending->reset();
                    asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(ec, std::move(results));
                }));
        },
        token, &resolver, host, service);
}

// The resolver's failure in the system's words (Asio folds getaddrinfo's codes into its own).
std::string resolver_text(const error_code& ec) {
    int eai = 0;
    if (ec == asio::error::host_not_found)
        eai = EAI_NONAME;
    else if (ec == asio::error::host_not_found_try_again)
        eai = EAI_AGAIN;
    else if (ec == asio::error::no_recovery)
        eai = EAI_FAIL;
    else if (ec == asio::error::service_not_found)
        eai = EAI_SERVICE;
    else if (ec == asio::error::socket_type_not_supported)
        eai = EAI_SOCKTYPE;
    else if (ec == asio::error::address_family_not_supported)
        eai = EAI_FAMILY;
    else if (ec == asio::error::no_memory)
        eai = EAI_MEMORY;
    if (eai == 0) return failure_text(ec);
    return std::string("failed to lookup address information: ") + gai_strerror(eai);
}

using Outcome = Expected<UpstreamConnection, ConnectError>;

Outcome failure(ConnectError::Kind kind, std::string text) {
    return unexpected(ConnectError{kind, std::move(text)});
}

struct TcpOutcome {
    std::optional<tcp::socket> socket;
    std::string error;  // TIMED_OUT_TEXT or the last failure's text
};

// Resolution and every connect, in the resolver's order, all under `deadline`; the first
// connection that succeeds.
asio::awaitable<TcpOutcome> open_tcp(const std::string& host, std::uint16_t port,
                                     asio::steady_timer& deadline) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(ex);
        const std::string service = std::to_string(port);
        auto resolving = async_resolve_abandonable(resolver, host, service, asio::deferred);
        auto [resolve_ec, results] = co_await within(deadline, std::move(resolving), use_tuple);
        if (resolve_ec == DeadlineErrc::expired)
            co_return TcpOutcome{std::nullopt, std::string(TIMED_OUT_TEXT)};
        if (resolve_ec) co_return TcpOutcome{std::nullopt, resolver_text(resolve_ec)};
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return TcpOutcome{std::nullopt, std::string(NO_ADDRESS_TEXT)};
    std::string last;
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(ex);
        if (const error_code opened = open_private(socket, endpoint.protocol())) {
            last = failure_text(opened);
            continue;
        }
        auto connecting = socket.async_connect(endpoint, asio::deferred);
        auto [connect_ec] = co_await within(deadline, std::move(connecting), use_tuple);
        if (connect_ec == DeadlineErrc::expired)
            co_return TcpOutcome{std::nullopt, std::string(TIMED_OUT_TEXT)};
        if (!connect_ec) co_return TcpOutcome{std::move(socket), {}};
        last = failure_text(connect_ec);
    }
    co_return TcpOutcome{std::nullopt, std::move(last)};
}

}  // namespace

// g++ 12 inlines Asio's frame allocation (aligned_alloc) into this coroutine and then takes the
// frame's own operator delete, which frees it the matching way, for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Expected<UpstreamConnection, ConnectError>> connect_upstream(
    const ServerAddress& target, std::optional<std::string> pin, ConnectTimeouts timeouts,
    Liveness liveness) {
    auto ex = co_await asio::this_coro::executor;

    // One timer keeps both deadlines: the TCP phase's, then the handshake's.
    asio::steady_timer deadline(ex, timeouts.tcp);
    TcpOutcome tcp = co_await open_tcp(target.host, target.port, deadline);
    if (!tcp.socket) co_return failure(ConnectError::Kind::Unreachable, std::move(tcp.error));

    error_code ignored;
    tcp.socket->set_option(tcp::no_delay(true), ignored);

    ClientConfig config = client_config(pin ? std::optional<std::string_view>(*pin) : std::nullopt);
    const ServerNameKind kind = server_name_kind(target.host);
    if (kind == ServerNameKind::invalid)
        co_return failure(ConnectError::Kind::TlsFailed, std::string(INVALID_SERVER_NAME));

    // TLS handshake, under a deadline of its own.
    TlsStream stream(
        std::move(*tcp.socket), config,
        kind == ServerNameKind::dns ? std::string_view(target.host) : std::string_view());
    stream.watch_liveness(liveness);
    const auto tls_start = std::chrono::steady_clock::now();
    deadline.expires_at(tls_start + timeouts.tls);
    auto handshake = stream.async_handshake(asio::deferred);
    auto [handshake_ec] = co_await within(deadline, std::move(handshake), use_tuple);
    if (handshake_ec == DeadlineErrc::expired)
        co_return failure(ConnectError::Kind::Unreachable, TLS_TIMED_OUT);

    if (!handshake_ec && stream.awaits_server_verdict()) {
        // The server asked for a client certificate and may refuse our empty one right after
        // our Finished. Its refusal takes one round trip; a server that accepts may stay
        // silent, so the wait is bounded by twice the handshake's duration (at least 200 ms),
        // within the TLS deadline. Silence counts as acceptance.
        const auto now = std::chrono::steady_clock::now();
        const auto grace = std::max<std::chrono::steady_clock::duration>(
            2 * (now - tls_start), std::chrono::milliseconds(200));
        deadline.expires_at(std::min(deadline.expiry(), now + grace));
        auto verdict = stream.async_await_server_verdict(asio::deferred);
        auto [verdict_ec] = co_await within(deadline, std::move(verdict), use_tuple);
        if (verdict_ec != DeadlineErrc::expired) handshake_ec = verdict_ec;
    }

    const std::optional<std::string> seen = config.verifier->seen.get();
    if (handshake_ec == TlsErrc::cert_mismatch)
        co_return failure(ConnectError::Kind::CertChanged, seen.value_or(""));
    if (handshake_ec) co_return failure(ConnectError::Kind::TlsFailed, failure_text(handshake_ec));
    co_return Outcome(UpstreamConnection{std::move(stream), seen.value_or("")});
}

#pragma GCC diagnostic pop

}  // namespace qor::relay
