#include "relay/upstream.hpp"

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qor {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

std::string ConnectError::display() const {
    switch (kind) {
        case Kind::CertChanged: return "le certificat du serveur a changé (nouvelle empreinte : " + text + ")";
        case Kind::Unreachable: return "serveur injoignable : " + text;
        case Kind::TlsFailed: return "échec de la connexion sécurisée : " + text;
    }
    return text;
}

namespace {

constexpr std::string_view TIMED_OUT = "délai dépassé";
constexpr std::string_view TLS_TIMED_OUT = "délai dépassé pendant la poignée de main TLS";
constexpr std::string_view INVALID_SERVER_NAME = "nom de serveur invalide";
constexpr std::string_view NO_ADDRESS_TEXT = "could not resolve to any address";

// Asio's resolver keeps getaddrinfo on its own thread and, once started, completes only when
// getaddrinfo returns, even if cancelled. This wrapper completes at once on cancellation (so
// that a deadline is a deadline) and drops the late result. Everything runs on one strand.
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
    if (ec == asio::error::host_not_found) eai = EAI_NONAME;
    else if (ec == asio::error::host_not_found_try_again) eai = EAI_AGAIN;
    else if (ec == asio::error::no_recovery) eai = EAI_FAIL;
    else if (ec == asio::error::service_not_found) eai = EAI_SERVICE;
    else if (ec == asio::error::socket_type_not_supported) eai = EAI_SOCKTYPE;
    else if (ec == asio::error::address_family_not_supported) eai = EAI_FAMILY;
    else if (ec == asio::error::no_memory) eai = EAI_MEMORY;
    if (eai == 0) return failure_text(ec);
    return std::string("failed to lookup address information: ") + gai_strerror(eai);
}

struct TcpOutcome {
    std::optional<tcp::socket> socket;
    std::string error;
};

// Resolution and every connect, in the resolver's order; the first connection that succeeds.
asio::awaitable<TcpOutcome> open_tcp(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(ex);
        const std::string service = std::to_string(port);
        auto [resolve_ec, results] = co_await async_resolve_abandonable(
            resolver, host, service, asio::as_tuple(asio::use_awaitable));
        if (resolve_ec) co_return TcpOutcome{std::nullopt, resolver_text(resolve_ec)};
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return TcpOutcome{std::nullopt, std::string(NO_ADDRESS_TEXT)};
    std::string last;
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(ex);
        auto [connect_ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (!connect_ec) co_return TcpOutcome{std::move(socket), {}};
        last = failure_text(connect_ec);
    }
    co_return TcpOutcome{std::nullopt, last};
}

using Outcome = Expected<UpstreamConnection, ConnectError>;

Outcome failure(ConnectError::Kind kind, std::string text) {
    return unexpected(ConnectError{kind, std::move(text)});
}

asio::awaitable<std::optional<Outcome>> attempt(ServerAddress target, std::optional<std::string> pin,
                                                ConnectTimeouts timeouts) {
    auto ex = co_await asio::this_coro::executor;

    asio::steady_timer tcp_deadline(ex, timeouts.tcp);
    auto connected = co_await (open_tcp(target.host, target.port) ||
                               tcp_deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (connected.index() == 1)
        co_return failure(ConnectError::Kind::Unreachable, std::string(TIMED_OUT));
    TcpOutcome& tcp = std::get<0>(connected);
    if (!tcp.socket) co_return failure(ConnectError::Kind::Unreachable, std::move(tcp.error));

    error_code ignored;
    tcp.socket->set_option(tcp::no_delay(true), ignored);

    ClientConfig config = client_config(pin ? std::optional<std::string_view>(*pin) : std::nullopt);
    const ServerNameKind kind = server_name_kind(target.host);
    if (kind == ServerNameKind::invalid)
        co_return failure(ConnectError::Kind::TlsFailed, std::string(INVALID_SERVER_NAME));

    TlsStream stream(std::move(*tcp.socket), config,
                     kind == ServerNameKind::dns ? std::string_view(target.host) : std::string_view());
    const auto tls_start = std::chrono::steady_clock::now();
    asio::steady_timer tls_deadline(ex, timeouts.tls);
    auto handshake = co_await (stream.async_handshake(asio::as_tuple(asio::use_awaitable)) ||
                               tls_deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (handshake.index() == 1)
        co_return failure(ConnectError::Kind::Unreachable, std::string(TLS_TIMED_OUT));
    error_code handshake_ec = std::get<0>(std::get<0>(handshake));

    if (!handshake_ec && stream.awaits_server_verdict()) {
        // The server asked for a client certificate and may refuse our empty one right after
        // our Finished. Its refusal takes one round trip; a server that accepts may stay
        // silent, so the wait is bounded by twice the handshake's duration (at least 200 ms),
        // within the TLS deadline. Silence counts as acceptance.
        const auto handshake_time = std::chrono::steady_clock::now() - tls_start;
        const auto grace = std::max<std::chrono::steady_clock::duration>(2 * handshake_time,
                                                                         std::chrono::milliseconds(200));
        const auto deadline = std::min(tls_deadline.expiry(), std::chrono::steady_clock::now() + grace);
        asio::steady_timer verdict_timer(ex, deadline);
        auto verdict = co_await (stream.async_await_server_verdict(asio::as_tuple(asio::use_awaitable)) ||
                                 verdict_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (verdict.index() == 0) handshake_ec = std::get<0>(std::get<0>(verdict));
    }

    const std::optional<std::string> seen = config.verifier->seen.get();
    if (handshake_ec) {
        std::string text = failure_text(handshake_ec);
        if (text.find(CERT_MISMATCH) != std::string::npos)
            co_return failure(ConnectError::Kind::CertChanged, seen.value_or(""));
        co_return failure(ConnectError::Kind::TlsFailed, std::move(text));
    }
    co_return Outcome(UpstreamConnection{std::move(stream), seen.value_or("")});
}

}  // namespace

asio::awaitable<Expected<UpstreamConnection, ConnectError>> connect_upstream(
    const ServerAddress& target, std::optional<std::string> pin, ConnectTimeouts timeouts) {
    // The attempt runs on its own strand: its deadlines cancel operations from sibling
    // completions, which must never run on two threads at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    std::optional<Outcome> outcome =
        co_await asio::co_spawn(strand, attempt(target, std::move(pin), timeouts), asio::use_awaitable);
    co_return std::move(*outcome);
}

}  // namespace qor
