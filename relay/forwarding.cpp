#include "relay/forwarding.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "relay/asio_wording.hpp"
#include "relay/body_pump.hpp"
#include "relay/cookies.hpp"
#include "relay/error_text.hpp"
#include "relay/upstream.hpp"

namespace qor::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Response heads from the server may be as large as the requests the relay accepts.
constexpr std::size_t RESPONSE_HEAD_LIMIT = REQUEST_HEAD_LIMIT;
// How long a server that stopped reading our request has to show the answer it sent first.
constexpr std::chrono::seconds EARLY_ANSWER_WAIT{10};

using ResponseParser = http::response_parser<http::buffer_body>;

// One request on its way to the server and back.
struct Exchange {
    tcp::socket& client;
    beast::flat_buffer& client_buffer;  // what the webview sent beyond the request head
    RequestParser& parser;
    const RelayState& state;
    TlsStream* server = nullptr;
    // Room for a whole TLS record at once: a small response then arrives in one read and leaves
    // in one write, head and body together.
    beast::flat_buffer server_buffer;
    std::optional<ResponseParser> response;
};

// Answers locally. The connection survives only if the request body was not left unread; when it
// was, the webview may still be sending it.
asio::awaitable<AfterRequest> answer(tcp::socket& client, OwnResponse response, const RequestParser& parser) {
    const bool body_read = parser.is_done();
    const bool keep = body_read && parser.get().keep_alive();
    const error_code ec = co_await send_own_response(client, std::move(response), keep);
    if (ec) co_return AfterRequest::close;
    if (!body_read) co_return AfterRequest::linger;
    co_return keep ? AfterRequest::keep_alive : AfterRequest::close;
}

// The 502 page for a server that failed after the connection was made.
OwnResponse unreachable_page(const error_code& ec) {
    return error_page(ConnectError{ConnectError::Kind::Unreachable, failure_text(ec)});
}

std::string buffered_text(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return std::string(static_cast<const char*>(data.data()), data.size());
}

// The relay's own answers, which need no server: a Host other than the relay's, and the way back
// to the settings page. That way is for the relay's own pages only: another site must not be able
// to send the window elsewhere.
std::optional<OwnResponse> local_answer(const http::request_header<>& request, const RelayState& state) {
    const auto host = request.find(http::field::host);
    if (host == request.end() || !is_text_value(host->value()) || host->value() != state.local_authority)
        return text_response(http::status::forbidden, HOST_REFUSED_TEXT);
    if (request_path(request.target()) != SETTINGS_PATH) return std::nullopt;
    if (!from_own_pages(request, state.local_authority))
        return text_response(http::status::forbidden, FOREIGN_REQUEST_TEXT);
    if (state.on_settings) state.on_settings();
    return text_response(http::status::ok, SETTINGS_TEXT);
}

// The webview asked to hear 100 Continue before it sends its body. False when it went away.
asio::awaitable<bool> continue_if_expected(tcp::socket& client, const RequestParser& parser) {
    if (parser.is_done() || !wants_continue(parser.get())) co_return true;
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(cont), use_tuple);
    co_return !ec;
}

// Reads the server's final response head; interim answers stay between relay and server (the
// webview got its own 100 Continue).
asio::awaitable<error_code> read_final_head(Exchange& ex) {
    ex.server_buffer.reserve(TLS_RECORD_SIZE);
    for (;;) {
        ex.response.emplace();
        ex.response->header_limit(RESPONSE_HEAD_LIMIT);
        ex.response->body_limit(boost::none);
        if (ex.parser.get().method() == http::verb::head) ex.response->skip(true);
        auto [ec, n] = co_await http::async_read_header(*ex.server, ex.server_buffer, *ex.response, use_tuple);
        if (ec) co_return ec;
        const unsigned status = ex.response->get().result_int();
        if (status < 100 || status >= 200 || status == 101) co_return error_code{};
    }
}

// A body whose framing breaks halfway is refused; the server's connection closes with this
// request, so it never sees the rest as a request of its own.
asio::awaitable<AfterRequest> refuse_broken_body(tcp::socket& client, const error_code& ec) {
    if (!is_parse_error(ec)) co_return AfterRequest::close;  // the webview went away
    auto invalid = protocol_error(http::status::bad_request);
    co_await send_own_response(client, std::move(invalid), false);
    co_return AfterRequest::close;
}

// The response streams back, rewritten for the loopback origin. A response the server cuts short
// ends the webview's connection with a reset, so that it is never taken for a whole one.
asio::awaitable<AfterRequest> stream_response(Exchange& ex, bool request_body_read) {
    auto& response = ex.response->get();
    rewrite_response(response.base(), ex.state.local_authority);
    const bool keep = request_body_read && ex.parser.get().keep_alive() && response.keep_alive() &&
                      !ex.response->need_eof();
    const Pumped delivered = co_await pump_body(*ex.server, ex.server_buffer, *ex.response, ex.client, response);
    if (delivered.end == PumpEnd::read_failed) co_return AfterRequest::reset;
    if (delivered.end == PumpEnd::write_failed) co_return AfterRequest::close;
    if (!request_body_read) co_return AfterRequest::linger;
    co_return keep ? AfterRequest::keep_alive : AfterRequest::close;
}

// A server may answer at once (413, 401, a redirect) and stop reading the body: sending fails,
// but its answer is already there. Otherwise the failure to send is the answer.
asio::awaitable<AfterRequest> early_answer_or_page(Exchange& ex, const error_code& send_ec) {
    // The server's side is closed or reset: what it sent is read at once. The limit only guards
    // against a connection that failed some other way and stays silent.
    asio::steady_timer limit(ex.client.get_executor(), EARLY_ANSWER_WAIT);
    limit.async_wait([server = ex.server](error_code ec) {
        if (!ec) server->close();
    });
    const error_code read_ec = co_await read_final_head(ex);
    limit.cancel();
    if (read_ec || ex.response->get().result() == http::status::switching_protocols) {
        auto page = unreachable_page(send_ec);
        co_return co_await answer(ex.client, std::move(page), ex.parser);
    }
    co_return co_await stream_response(ex, false);
}

// Both connections are upgraded once the 101 head has reached the webview.
asio::awaitable<AfterRequest> open_upgrade(Exchange& ex, TlsStream& server, std::optional<Upgraded>& upgraded) {
    auto& response = ex.response->get();
    rewrite_response(response.base(), ex.state.local_authority);
    detail::set_no_body(response.body());
    http::response_serializer<http::buffer_body> sr{response};
    auto [ec, n] = co_await http::async_write_header(ex.client, sr, use_tuple);
    if (ec || ex.parser.get().find(http::field::upgrade) == ex.parser.get().end()) co_return AfterRequest::close;
    // Whatever either parser read beyond its head belongs to the tunnel.
    upgraded.emplace(Upgraded{std::move(server), buffered_text(ex.client_buffer), buffered_text(ex.server_buffer)});
    ex.client_buffer.consume(ex.client_buffer.size());
    co_return AfterRequest::tunnel;
}

}  // namespace

asio::awaitable<error_code> send_own_response(tcp::socket& client, OwnResponse response, bool keep_alive) {
    response.set(http::field::date, http_date());
    response.keep_alive(keep_alive);
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(client, response, use_tuple);
    co_return ec;
}

asio::awaitable<AfterRequest> handle_request(tcp::socket& client, beast::flat_buffer& buffer, RequestParser& parser,
                                             const std::shared_ptr<const RelayState>& state,
                                             std::optional<Upgraded>& upgraded) {
    if (auto local = local_answer(parser.get(), *state)) co_return co_await answer(client, std::move(*local), parser);

    // The request as the server will see it.
    const std::string authority = state->target.authority();
    auto upstream_request = build_upstream_request(parser.get(), authority, state->local_authority);
    if (!upstream_request) {
        auto invalid = text_response(http::status::bad_request, INVALID_REQUEST_TEXT);
        co_return co_await answer(client, std::move(invalid), parser);
    }

    // A fresh pinned connection for this request alone.
    std::optional<std::string> pin = state->pinned_fingerprint;
    auto connected = co_await connect_upstream(state->target, std::move(pin), state->timeouts);
    if (!connected) {
        // The page shows a navigation's answer itself; any other may end up in a script's hands.
        if (connected.error().kind == ConnectError::Kind::CertChanged && state->on_cert_changed &&
            !top_level_navigation(parser.get()))
            state->on_cert_changed();
        auto page = error_page(connected.error());
        co_return co_await answer(client, std::move(page), parser);
    }
    TlsStream& server = connected->stream;
    if (!co_await continue_if_expected(client, parser)) co_return AfterRequest::close;

    Exchange ex{client, buffer, parser, *state, &server, {}, {}};
    const Pumped sent = co_await pump_body(client, buffer, parser, server, *upstream_request);
    if (sent.end == PumpEnd::read_failed) co_return co_await refuse_broken_body(client, sent.ec);
    if (sent.end == PumpEnd::write_failed) co_return co_await early_answer_or_page(ex, sent.ec);

    if (const error_code ec = co_await read_final_head(ex)) {
        auto page = unreachable_page(ec);
        co_return co_await answer(client, std::move(page), parser);
    }
    if (ex.response->get().result() == http::status::switching_protocols)
        co_return co_await open_upgrade(ex, server, upgraded);
    co_return co_await stream_response(ex, true);
}

}  // namespace qor::relay
