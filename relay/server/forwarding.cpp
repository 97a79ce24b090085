#include "relay/server/forwarding.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "relay/http/cookies.hpp"
#include "relay/server/body_pump.hpp"
#include "relay/supply/pinned_connection.hpp"
#include "relay/tls/asio_wording.hpp"
#include "relay/tls/deadline.hpp"
#include "relay/tls/upstream.hpp"
#include "relay/values/error_text.hpp"
#include "relay/values/forwarding_error.hpp"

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
    Socket& client;
    beast::flat_buffer& client_buffer;  // what the webview sent beyond the request head
    RequestParser& parser;
    const RelayState& state;
    UpstreamRequest& request;  // as the server sees it
    // The whole body, when it came with the head (an empty one when there is none): it leaves
    // with the head in one write, and can be sent again.
    std::optional<std::string> held_body{};
    bool body_read = false;  // nothing of the webview's request is left to read
    // The connection the request goes on now, owned by handle_request's frame, which outlives the
    // exchange; it points at another one when the request goes once more.
    TlsStream* server = nullptr;
    // Room for a whole TLS record at once: a small response then arrives in one read and leaves
    // in one write, head and body together.
    beast::flat_buffer server_buffer{};
    std::optional<ResponseParser> response{};
    bool answer_began = false;  // a byte of the server's answer has arrived
    // The connection was made ahead and may have died while it waited: the server must
    // acknowledge the request in time (WarmPolicy::unacknowledged_for).
    bool check_acknowledged = false;
};

// Answers locally. The connection survives only if the request body was read; when it was not,
// the webview may still be sending it.
asio::awaitable<AfterRequest> answer(Socket& client, OwnResponse response,
                                     const RequestParser& parser, bool body_read) {
    const bool keep = body_read && parser.get().keep_alive();
    const error_code ec = co_await send_own_response(client, std::move(response), keep);
    if (ec) co_return AfterRequest::close;
    if (!body_read) co_return AfterRequest::linger;
    co_return keep ? AfterRequest::keep_alive : AfterRequest::close;
}

asio::awaitable<AfterRequest> answer(Exchange& ex, OwnResponse response) {
    co_return co_await answer(ex.client, std::move(response), ex.parser, ex.body_read);
}

// The 502 page for a server that failed after the connection was made.
OwnResponse unreachable_page(const error_code& ec) {
    return error_page(ConnectError{ConnectError::Kind::Unreachable, failure_text(ec)});
}

std::string buffered_text(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return std::string(static_cast<const char*>(data.data()), data.size());
}

// Handles what needs no server, a Host other than the relay's, a sender other than the
// application's windows and the settings path, and gives the answer to send; nothing for any
// other request. Nothing that reaches the relay moves a window: the way back is the window's own
// decision about its own navigation, and the settings path only answers.
std::optional<OwnResponse> handle_locally(const http::request_header<>& request,
                                          const RelayState& state) {
    const auto host = request.find(http::field::host);
    if (host == request.end() || !is_text_value(host->value()) ||
        host->value() != state.local_authority)
        return text_response(http::status::forbidden, HOST_REFUSED_TEXT);
    if (!from_own_windows(request, state.secret))
        return text_response(http::status::forbidden, OWN_WINDOWS_ONLY_TEXT);
    if (request_path(request.target()) != SETTINGS_PATH) return std::nullopt;
    if (!from_own_pages(request, state.local_authority))
        return text_response(http::status::forbidden, FOREIGN_REQUEST_TEXT);
    return text_response(http::status::ok, SETTINGS_TEXT);
}

// A body that came whole with its head is taken out of the webview's buffer, so that it can leave
// with the head and be sent again.
void hold_whole_body(Exchange& ex) {
    if (ex.parser.is_done()) {
        ex.held_body.emplace();
        ex.body_read = true;
        return;
    }
    const auto length = ex.parser.content_length_remaining();
    if (ex.parser.chunked() || !length || *length > ex.client_buffer.size()) return;
    const auto size = static_cast<std::size_t>(*length);
    ex.held_body.emplace(static_cast<const char*>(ex.client_buffer.data().data()), size);
    ex.client_buffer.consume(size);
    ex.body_read = true;
}

// The webview asked to hear 100 Continue before it sends its body. False when it went away.
asio::awaitable<bool> continue_if_expected(Exchange& ex) {
    if (ex.body_read || !wants_continue(ex.parser.get())) co_return true;
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(ex.client, asio::buffer(cont));
    co_return !ec;
}

// The request goes to the server: head and held body in one write, or head then the body as it
// arrives from the webview.
asio::awaitable<Pumped> send_request(Exchange& ex) {
    if (!ex.held_body) {
        // A body that stops coming for as long as the relay waits for a request ends like an idle
        // connection: otherwise a webview's connection could be held open for ever one byte at a
        // time, past every limit on heads and idle connections.
        asio::steady_timer silence(ex.client.get_executor());
        const ReadPatience patience{&silence, ex.state.tuning.limits.idle_time};
        const Pumped sent = co_await pump_body(ex.client, ex.client_buffer, ex.parser, *ex.server,
                                               ex.request, patience);
        if (sent.end == PumpEnd::done) ex.body_read = true;
        co_return sent;
    }
    auto& body = ex.request.body();
    body.data = ex.held_body->empty() ? nullptr : ex.held_body->data();
    body.size = ex.held_body->size();
    body.more = false;
    http::request_serializer<http::buffer_body> sr{ex.request};
    auto [ec, n] = co_await http::async_write(*ex.server, sr, use_tuple);
    co_return Pumped{ec ? PumpEnd::write_failed : PumpEnd::done, ec};
}

// Reads a response head, under `limit` when there is one. On a connection made ahead, a server
// that has not acknowledged the request when its own limit comes is gone; one that has may take
// its time.
asio::awaitable<error_code> read_head(Exchange& ex, asio::steady_timer* limit) {
    if (ex.check_acknowledged) {
        ex.check_acknowledged = false;  // once: the first read is what the request waits for
        const auto silence = ex.state.tuning.warm.unacknowledged_for;
        asio::steady_timer acknowledged(ex.client.get_executor(), silence);
        auto reading =
            http::async_read_header(*ex.server, ex.server_buffer, *ex.response, asio::deferred);
        auto [ec, n] = co_await within(acknowledged, std::move(reading), use_tuple);
        if (ec != DeadlineErrc::expired ||
            left_unacknowledged(ex.server->socket().native_handle(), silence))
            co_return ec;
    }
    if (!limit) {
        auto [ec, n] =
            co_await http::async_read_header(*ex.server, ex.server_buffer, *ex.response, use_tuple);
        co_return ec;
    }
    auto reading =
        http::async_read_header(*ex.server, ex.server_buffer, *ex.response, asio::deferred);
    auto [ec, n] = co_await within(*limit, std::move(reading), use_tuple);
    co_return ec;
}

// Reads the server's final response head, every read under `limit` when there is one; interim
// answers stay between relay and server (the webview got its own 100 Continue).
asio::awaitable<error_code> read_final_head(Exchange& ex, asio::steady_timer* limit = nullptr) {
    ex.server_buffer.clear();
    ex.server_buffer.reserve(TLS_RECORD_SIZE);
    for (;;) {
        ex.response.emplace();
        ex.response->header_limit(RESPONSE_HEAD_LIMIT);
        ex.response->body_limit(boost::none);
        if (ex.parser.get().method() == http::verb::head) ex.response->skip(true);
        const error_code ec = co_await read_head(ex, limit);
        if (ex.response->got_some() || ex.server_buffer.size() > 0) ex.answer_began = true;
        if (ec) co_return ec;
        const unsigned status = ex.response->get().result_int();
        if (status < 100 || status >= 200 || status == 101) co_return error_code{};
    }
}

// A body whose framing breaks halfway (or holds a chunk line or a trailer beyond its bound) is
// refused; the server's connection closes with this request, so it never sees the rest as a
// request of its own. The webview may still be sending: its bytes are dropped until it stops, so
// that the refusal is read rather than lost to a reset.
asio::awaitable<AfterRequest> refuse_broken_body(Socket& client, const error_code& ec) {
    if (!is_parse_error(ec)) co_return AfterRequest::close;  // gone, or silent for too long
    auto invalid = protocol_error(http::status::bad_request);
    const error_code sent = co_await send_own_response(client, std::move(invalid), false);
    co_return sent ? AfterRequest::close : AfterRequest::linger;
}

// The response streams back, rewritten for the loopback origin. A response the server cuts short
// ends the webview's connection with a reset, so that it is never taken for a whole one.
asio::awaitable<AfterRequest> stream_response(Exchange& ex) {
    const bool request_body_read = ex.body_read;
    auto& response = ex.response->get();
    rewrite_response(response.base(), ex.state.target, ex.state.local_authority);
    const bool keep = request_body_read && ex.parser.get().keep_alive() && response.keep_alive() &&
                      !ex.response->need_eof();
    // An answer that came before the whole request: the rest of the request body is still on its
    // way, so the connection ends with this answer and the webview must not send another on it.
    if (!request_body_read) response.keep_alive(false);
    const Pumped delivered =
        co_await pump_body(*ex.server, ex.server_buffer, *ex.response, ex.client, response);
    if (delivered.end == PumpEnd::read_failed) {
        // Nothing of it has reached the webview yet: the relay can still say what happened.
        if (!delivered.head_sent) {
            auto page = unreachable_page(delivered.ec);
            co_return co_await answer(ex, std::move(page));
        }
        co_return AfterRequest::reset;
    }
    if (delivered.end == PumpEnd::write_failed) co_return AfterRequest::close;
    if (!request_body_read) co_return AfterRequest::linger;
    co_return keep ? AfterRequest::keep_alive : AfterRequest::close;
}

// A server may answer at once (413, 401, a redirect) and stop reading the body: sending fails,
// but its answer is already there.
asio::awaitable<bool> read_early_answer(Exchange& ex) {
    // The server's side is closed or reset: what it sent is read at once. The limit only guards
    // against a connection that failed some other way and stays silent.
    asio::steady_timer limit(ex.client.get_executor(), EARLY_ANSWER_WAIT);
    const error_code read_ec = co_await read_final_head(ex, &limit);
    co_return !read_ec && ex.response->get().result() != http::status::switching_protocols;
}

enum class Sent { head, early_answer, body_broken, failed };
struct SendOutcome {
    Sent sent;
    error_code ec;
};

// Sends the request and reads the head of the server's final answer.
asio::awaitable<SendOutcome> send_and_read_head(Exchange& ex) {
    const Pumped sent = co_await send_request(ex);
    if (sent.end == PumpEnd::read_failed) co_return SendOutcome{Sent::body_broken, sent.ec};
    if (sent.end == PumpEnd::write_failed) {
        const bool answered = co_await read_early_answer(ex);
        co_return SendOutcome{answered ? Sent::early_answer : Sent::failed,
                              answered ? error_code{} : sent.ec};
    }
    const error_code ec = co_await read_final_head(ex);
    co_return SendOutcome{ec ? Sent::failed : Sent::head, ec};
}

// On a connection made ahead, an answer the server began before the request left answers nothing
// that was asked: bytes that were there when the request was written, or a 408, which a server
// sends on a connection it closes for idleness and which cannot be about a request sent whole the
// moment the connection was taken. The connection failed before any answer.
SendOutcome unless_stale(Exchange& ex, SendOutcome outcome) {
    if (outcome.sent == Sent::body_broken) return outcome;  // the webview's fault comes first
    const bool answered = outcome.sent == Sent::head || outcome.sent == Sent::early_answer;
    const bool farewell =
        answered && ex.held_body && ex.response->get().result() == http::status::request_timeout;
    if (!ex.server->heard_before_writing() && !farewell) return outcome;
    ex.answer_began = false;
    if (!answered) return outcome;
    return SendOutcome{Sent::failed, ForwardingErrc::stale_answer};
}

asio::awaitable<AfterRequest> answer_connect_failure(Exchange& ex, WarmSet& warm,
                                                     const ConnectError& error) {
    // The page shows a navigation's answer itself; any other may end up in a script's hands.
    if (error.kind == ConnectError::Kind::CertChanged && ex.state.callbacks.on_cert_changed &&
        !top_level_navigation(ex.parser.get()))
        ex.state.callbacks.on_cert_changed();
    // A server that is being replaced (new certificate, restarted) may refuse us for a moment:
    // the relay looks again on its own, as the page may not ask again.
    if (error.kind != ConnectError::Kind::CertChanged) warm.check_certificate();
    auto page = error_page(error);
    co_return co_await answer(ex, std::move(page));
}

// A request may go once more, on a connection made now, when the one made ahead failed before a
// byte of the answer came (the server closed it just as it was taken): only when sending it again
// cannot do anything twice, and the relay still has all of it.
bool may_send_again(const Exchange& ex) {
    return ex.held_body && idempotent(ex.parser.get().method()) && !ex.answer_began;
}

// Both connections are upgraded once the 101 head has reached the webview.
asio::awaitable<AfterRequest> open_upgrade(Exchange& ex, TlsStream server,
                                           std::optional<Upgraded>& upgraded) {
    auto& response = ex.response->get();
    rewrite_response(response.base(), ex.state.target, ex.state.local_authority);
    detail::set_no_body(response.body());
    http::response_serializer<http::buffer_body> sr{response};
    auto [ec, n] = co_await http::async_write_header(ex.client, sr);
    if (ec || ex.parser.get().find(http::field::upgrade) == ex.parser.get().end())
        co_return AfterRequest::close;
    // Whatever either parser read beyond its head belongs to the tunnel.
    upgraded.emplace(Upgraded{std::move(server), buffered_text(ex.client_buffer),
                              buffered_text(ex.server_buffer)});
    ex.client_buffer.consume(ex.client_buffer.size());
    co_return AfterRequest::tunnel;
}

}  // namespace

asio::awaitable<error_code> send_own_response(Socket& client, OwnResponse response,
                                              bool keep_alive) {
    response.set(http::field::date, http_date());
    response.keep_alive(keep_alive);
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(client, response);
    co_return ec;
}

asio::awaitable<AfterRequest> handle_request(Socket& client, beast::flat_buffer& buffer,
                                             RequestParser& parser,
                                             const std::shared_ptr<const RelayState>& state,
                                             WarmSet& warm, std::optional<Upgraded>& upgraded) {
    if (auto local = handle_locally(parser.get(), *state))
        co_return co_await answer(client, std::move(*local), parser, parser.is_done());

    // The request as the server will see it.
    const std::string authority = state->target.authority();
    auto upstream_request = build_upstream_request(parser.get(), authority, state->local_authority);
    if (!upstream_request) {
        auto invalid = text_response(http::status::bad_request, INVALID_REQUEST_TEXT);
        co_return co_await answer(client, std::move(invalid), parser, parser.is_done());
    }
    Exchange ex{.client = client,
                .client_buffer = buffer,
                .parser = parser,
                .state = *state,
                .request = *upstream_request};
    hold_whole_body(ex);

    // A pinned connection for this request alone: one made ahead, or one made now.
    WarmDemand demand(warm);
    std::optional<TlsStream> server = demand.take();
    const bool made_ahead = server.has_value();
    if (!server) {
        auto connected = co_await connect_now(*state);
        if (!connected) co_return co_await answer_connect_failure(ex, warm, connected.error());
        server.emplace(std::move(connected).value());
    }
    if (!co_await continue_if_expected(ex)) co_return AfterRequest::close;

    ex.server = &*server;
    ex.check_acknowledged = made_ahead;
    SendOutcome outcome = co_await send_and_read_head(ex);
    if (made_ahead) outcome = unless_stale(ex, outcome);
    // Sent once more at most, and only after a connection made ahead failed.
    if (outcome.sent == Sent::failed && made_ahead && may_send_again(ex)) {
        auto connected = co_await connect_now(*state);
        if (!connected) co_return co_await answer_connect_failure(ex, warm, connected.error());
        server.emplace(std::move(connected).value());
        ex.server = &*server;
        outcome = co_await send_and_read_head(ex);
    }
    switch (outcome.sent) {
        case Sent::body_broken:
            co_return co_await refuse_broken_body(client, outcome.ec);
        case Sent::failed: {
            auto page = unreachable_page(outcome.ec);
            co_return co_await answer(ex, std::move(page));
        }
        case Sent::early_answer:
            co_return co_await stream_response(ex);
        case Sent::head:
            break;
    }
    if (ex.response->get().result() == http::status::switching_protocols)
        co_return co_await open_upgrade(ex, std::move(*server), upgraded);
    co_return co_await stream_response(ex);
}

}  // namespace qor::relay
