#include "relay/forwarding.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "relay/cookies.hpp"
#include "relay/error_pages.hpp"
#include "relay/error_text.hpp"
#include "relay/ready_io.hpp"
#include "relay/upstream.hpp"

namespace qor::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The largest TLS record's plaintext.
constexpr std::size_t TLS_RECORD_SIZE = 16384;
// Bodies are moved through one buffer of this size per direction and request.
constexpr std::size_t BODY_CHUNK = 65536;
// Response heads from the server may be as large as the requests the relay accepts.
constexpr std::size_t RESPONSE_HEAD_LIMIT = REQUEST_HEAD_LIMIT;

constexpr std::string_view CSP_DIRECTIVE = "connect-src 'self'";
constexpr std::string_view CSP_FIELD = "Content-Security-Policy";

// The path of a request target without its query; "/" when empty.
std::string request_path(std::string_view target) {
    std::string path = upstream_target(target);
    const auto q = path.find('?');
    if (q != std::string::npos) path.erase(q);
    if (path.empty()) path = "/";
    return path;
}

bool wants_continue(const http::request_header<>& req) {
    const auto it = req.find(http::field::expect);
    return it != req.end() && req.version() >= 11 && beast::iequals(it->value(), "100-continue");
}

// Appends the fields of `from` to `to` grouped by name, each group at the place of its first
// field, which is the order a header map yields them in.
template <class F>
void visit_grouped(const http::fields& from, F&& visit) {
    std::vector<bool> done;
    std::vector<http::fields::const_iterator> all;
    for (auto it = from.begin(); it != from.end(); ++it) all.push_back(it);
    done.assign(all.size(), false);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (done[i]) continue;
        const auto name = all[i]->name_string();
        for (std::size_t j = i; j < all.size(); ++j) {
            if (done[j] || !beast::iequals(all[j]->name_string(), name)) continue;
            done[j] = true;
            visit(*all[j]);
        }
    }
}

enum class PumpEnd { done, read_failed, write_failed };

// A body of known length that has not all arrived yet goes straight from one stream to the other,
// without passing through the parser; `sr` has not written anything yet.
template <class InStream, class OutStream, class Serializer>
asio::awaitable<std::pair<PumpEnd, error_code>> pump_sized(InStream& in, beast::flat_buffer& in_buffer,
                                                           std::uint64_t remaining, OutStream& out,
                                                           Serializer& sr) {
    {
        auto [ec, n] = co_await http::async_write_header(out, sr, use_tuple);
        (void)n;
        if (ec) co_return std::pair{PumpEnd::write_failed, ec};
    }
    if (in_buffer.size() > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(in_buffer.size(), remaining));
        auto [ec, n] = co_await asio::async_write(out, asio::buffer(in_buffer.data().data(), take), use_tuple);
        (void)n;
        if (ec) co_return std::pair{PumpEnd::write_failed, ec};
        in_buffer.consume(take);
        remaining -= take;
    }
    // No larger than the body: small bodies are the common case, and a 64 KiB block per request
    // makes the allocator grow and trim its heap each time.
    const auto chunk_size = static_cast<std::size_t>(std::min<std::uint64_t>(BODY_CHUNK, remaining));
    auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining));
        auto [ec, got] = co_await read_some_now(in, chunk.get(), want);
        if (ec) co_return std::pair{PumpEnd::read_failed, ec};
        remaining -= got;
        if (const error_code wec = co_await write_all(out, chunk.get(), got))
            co_return std::pair{PumpEnd::write_failed, wec};
    }
    co_return std::pair{PumpEnd::done, error_code{}};
}

// Moves a body from `in` (parsed by `parser`, which has read the head) to `out` through the
// serializer of `outgoing`, one chunk at a time, so that no body is ever held whole.
template <class InStream, class Parser, class OutStream, class Message>
asio::awaitable<std::pair<PumpEnd, error_code>> pump_body(InStream& in, beast::flat_buffer& in_buffer,
                                                          Parser& parser, OutStream& out,
                                                          Message& outgoing) {
    http::serializer<Message::is_request::value, http::buffer_body> sr{outgoing};
    if (parser.is_done()) {
        outgoing.body().data = nullptr;
        outgoing.body().size = 0;
        outgoing.body().more = false;
        auto [ec, n] = co_await http::async_write_header(out, sr, use_tuple);
        (void)n;
        co_return std::pair{ec ? PumpEnd::write_failed : PumpEnd::done, ec};
    }
    if (const auto remaining = parser.content_length_remaining();
        remaining && !parser.chunked() && *remaining > in_buffer.size())
        co_return co_await pump_sized(in, in_buffer, *remaining, out, sr);
    // Nothing of the body is buffered yet: the head goes out first, so that the peer sees it
    // without waiting for the first body bytes.
    if (in_buffer.size() == 0) {
        auto [ec, n] = co_await http::async_write_header(out, sr, use_tuple);
        (void)n;
        if (ec) co_return std::pair{PumpEnd::write_failed, ec};
    }
    // A body of known length needs no more room than its length (small bodies are the common
    // case, and a 64 KiB block per request makes the allocator grow and trim its heap each time).
    std::size_t chunk_size = BODY_CHUNK;
    bool all_buffered = false;
    if (const auto length = parser.content_length_remaining(); length && !parser.chunked()) {
        chunk_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, BODY_CHUNK));
        all_buffered = *length <= in_buffer.size();
    }
    auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    // The parser reads only as much as its buffer has room for: room for whole TLS records,
    // unless the whole body is already here.
    if (!all_buffered) in_buffer.reserve(BODY_CHUNK);
    auto& in_body = parser.get().body();
    auto& out_body = outgoing.body();
    do {
        if (!parser.is_done()) {
            in_body.data = chunk.get();
            in_body.size = chunk_size;
            // Whatever has arrived is passed on at once: a slow stream is never held back
            // waiting for a full chunk.
            auto [ec, n] = co_await http::async_read_some(in, in_buffer, parser, use_tuple);
            (void)n;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return std::pair{PumpEnd::read_failed, ec};
            const std::size_t got = chunk_size - in_body.size;
            // An empty write with more to come would end a chunked body early.
            if (got == 0 && !parser.is_done()) continue;
            out_body.data = got ? chunk.get() : nullptr;
            out_body.size = got;
            out_body.more = !parser.is_done();
        } else {
            out_body.data = nullptr;
            out_body.size = 0;
            out_body.more = false;
        }
        auto [ec, n] = co_await http::async_write(out, sr, use_tuple);
        (void)n;
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return std::pair{PumpEnd::write_failed, ec};
    } while (!sr.is_done());
    co_return std::pair{PumpEnd::done, error_code{}};
}

// Answers locally; the connection survives only if the request body was not left unread.
asio::awaitable<AfterRequest> answer(tcp::socket& client, OwnResponse response, const RequestParser& parser) {
    const bool keep = parser.is_done() && parser.get().keep_alive();
    const error_code ec = co_await send_own_response(client, std::move(response), keep);
    co_return (keep && !ec) ? AfterRequest::keep_alive : AfterRequest::close;
}

// The 502 page for a server that failed after the connection was made.
OwnResponse unreachable_page(const error_code& ec) {
    return error_page(ConnectError{ConnectError::Kind::Unreachable, failure_text(ec)});
}

bool chunked_coding(std::string_view coding) { return beast::iequals(coding, "chunked"); }

std::string buffered_text(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return std::string(static_cast<const char*>(data.data()), data.size());
}

}  // namespace

std::string http_date(std::time_t when) {
    // strftime's %a and %b follow LC_TIME, which GTK sets from the user's environment; an HTTP
    // date is always in English.
    static constexpr std::string_view DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&when, &tm);
    char out[40];
    const int n = std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                DAYS[static_cast<std::size_t>(tm.tm_wday) % 7].data(), tm.tm_mday,
                                MONTHS[static_cast<std::size_t>(tm.tm_mon) % 12].data(), tm.tm_year + 1900,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(out, static_cast<std::size_t>(std::max(n, 0)));
}

bool from_own_pages(const http::request_header<>& request, std::string_view local_authority) {
    const std::string own_origin = "http://" + std::string(local_authority);
    for (auto [it, end] = request.equal_range(http::field::origin); it != end; ++it)
        if (it->value() != own_origin) return false;
    const auto site = request.find("Sec-Fetch-Site");
    return site == request.end() || site->value() == "same-origin" || site->value() == "none";
}

bool top_level_navigation(const http::request_header<>& request) {
    const auto mode = request.find("Sec-Fetch-Mode");
    const auto dest = request.find("Sec-Fetch-Dest");
    return mode != request.end() && mode->value() == "navigate" && dest != request.end() &&
           dest->value() == "document";
}

bool framing_refused(const http::request_header<>& request) {
    std::vector<std::string_view> codings;
    for (auto [it, end] = request.equal_range(http::field::transfer_encoding); it != end; ++it)
        for (const auto coding : http::token_list{it->value()}) codings.push_back(coding);
    if (request.count(http::field::transfer_encoding) == 0) return false;
    if (request.version() < 11 || codings.empty() || !chunked_coding(codings.back())) return true;
    return std::count_if(codings.begin(), codings.end(), chunked_coding) > 1;
}

OwnResponse protocol_error(http::status status) { return OwnResponse{status, 11}; }

bool is_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_buffer && ec != http::error::need_more;
}

std::string upstream_target(std::string_view target) {
    if (!target.empty() && target.front() == '/') return std::string(target);
    if (target == "*") return std::string(target);
    // Absolute form: keep what follows the authority.
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return "/";  // authority form
    const auto rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) return "/";
    if (rest[path_start] == '?') return "/" + std::string(rest.substr(path_start));
    return std::string(rest.substr(path_start));
}

std::optional<UpstreamRequest> build_upstream_request(const http::request_header<>& request,
                                                      std::string_view upstream_authority,
                                                      std::string_view local_authority) {
    UpstreamRequest up;
    up.version(11);
    up.method_string(request.method_string());
    const std::string target = upstream_target(request.target());
    up.target(target);
    const std::string origin = "https://" + std::string(upstream_authority);
    const std::string own_origin = "http://" + std::string(local_authority);
    bool valid = true;
    visit_grouped(request, [&](const http::fields::value_type& f) {
        switch (f.name()) {
            case http::field::host:
            case http::field::referer:
                return;
            case http::field::origin:
                // Only the relay's own pages speak for the server's origin: any other sender
                // stays visible to the server's cross-site checks.
                if (f.value() == own_origin) {
                    up.insert(f.name_string(), origin);
                    return;
                }
                valid = valid && valid_header_value(f.value());
                up.insert(f.name_string(), f.value());
                return;
            case http::field::cookie: {
                const std::string rewritten =
                    rewrite_request_cookie(is_text_value(f.value()) ? std::string_view(f.value()) : std::string_view{});
                valid = valid && valid_header_value(rewritten);
                up.insert(f.name_string(), rewritten);
                return;
            }
            default:
                valid = valid && valid_header_value(f.value());
                up.insert(f.name_string(), f.value());
        }
    });
    if (!valid || !valid_header_value(upstream_authority)) return std::nullopt;
    up.insert(http::field::host, upstream_authority);
    return up;
}

void rewrite_response(http::response_header<>& response, std::string_view local_authority) {
    response.erase(http::field::strict_transport_security);

    std::vector<std::string> cookies;
    for (auto [it, end] = response.equal_range(http::field::set_cookie); it != end; ++it) {
        if (!is_text_value(it->value())) continue;
        if (auto rewritten = rewrite_set_cookie(it->value())) cookies.push_back(std::move(*rewritten));
    }
    response.erase(http::field::set_cookie);
    for (const auto& c : cookies) response.insert(http::field::set_cookie, c);

    const auto csp = response.find(CSP_FIELD);
    if (csp != response.end() && is_text_value(csp->value())) {
        const std::string_view value = csp->value();
        const std::string replacement = std::string(CSP_DIRECTIVE) + " ws://" + std::string(local_authority);
        std::string out;
        std::size_t pos = 0;
        for (;;) {
            const auto hit = value.find(CSP_DIRECTIVE, pos);
            if (hit == std::string_view::npos) break;
            out.append(value.substr(pos, hit - pos));
            out.append(replacement);
            pos = hit + CSP_DIRECTIVE.size();
        }
        out.append(value.substr(pos));
        if (valid_header_value(out)) response.set(CSP_FIELD, out);
    }
}

asio::awaitable<error_code> send_own_response(tcp::socket& client, OwnResponse response, bool keep_alive) {
    response.set(http::field::date, http_date());
    response.keep_alive(keep_alive);
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(client, response, use_tuple);
    (void)n;
    co_return ec;
}

asio::awaitable<AfterRequest> handle_request(tcp::socket& client, beast::flat_buffer& buffer,
                                             RequestParser& parser,
                                             const std::shared_ptr<const RelayState>& state,
                                             std::optional<Upgraded>& upgraded) {
    auto& request = parser.get();

    // Only the relay's own origin is served.
    const auto host = request.find(http::field::host);
    if (host == request.end() || !is_text_value(host->value()) || host->value() != state->local_authority) {
        auto refusal = text_response(http::status::forbidden, HOST_REFUSED_TEXT);
        co_return co_await answer(client, std::move(refusal), parser);
    }

    // The way back to the settings page, for the relay's own pages only: another site must not
    // be able to send the window elsewhere.
    if (request_path(request.target()) == SETTINGS_PATH) {
        if (!from_own_pages(request, state->local_authority)) {
            auto refusal = text_response(http::status::forbidden, FOREIGN_REQUEST_TEXT);
            co_return co_await answer(client, std::move(refusal), parser);
        }
        if (state->on_settings) state->on_settings();
        auto settings = text_response(http::status::ok, SETTINGS_TEXT);
        co_return co_await answer(client, std::move(settings), parser);
    }

    // An upgrade may turn this connection into a tunnel.
    const bool upgrade_requested = request.find(http::field::upgrade) != request.end();

    // The request as the server will see it.
    const std::string authority = state->target.authority();
    auto upstream_request = build_upstream_request(request, authority, state->local_authority);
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
            !top_level_navigation(request))
            state->on_cert_changed();
        auto page = error_page(connected.error());
        co_return co_await answer(client, std::move(page), parser);
    }
    TlsStream& server = connected->stream;

    if (!parser.is_done() && wants_continue(request)) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(cont), use_tuple);
        (void)n;
        if (ec) co_return AfterRequest::close;
    }

    // Send the head and stream the body, then wait for the response head.
    auto [sent, send_ec] = co_await pump_body(client, buffer, parser, server, *upstream_request);
    if (sent == PumpEnd::read_failed) {
        // A body whose framing breaks halfway is refused; the server's connection closes with
        // this request, so it never sees the rest as a request of its own.
        if (!is_parse_error(send_ec)) co_return AfterRequest::close;  // the webview went away
        auto invalid = protocol_error(http::status::bad_request);
        co_await send_own_response(client, std::move(invalid), false);
        co_return AfterRequest::close;
    }
    if (sent == PumpEnd::write_failed) {
        auto page = unreachable_page(send_ec);
        co_return co_await answer(client, std::move(page), parser);
    }

    // Room for a whole TLS record at once: a small response then arrives in one read and leaves
    // in one write, head and body together.
    beast::flat_buffer upstream_buffer;
    upstream_buffer.reserve(TLS_RECORD_SIZE);
    std::optional<http::response_parser<http::buffer_body>> response_parser;
    for (;;) {
        response_parser.emplace();
        response_parser->header_limit(RESPONSE_HEAD_LIMIT);
        response_parser->body_limit(boost::none);
        if (request.method() == http::verb::head) response_parser->skip(true);
        auto [ec, n] = co_await http::async_read_header(server, upstream_buffer, *response_parser, use_tuple);
        (void)n;
        if (ec) {
            auto page = unreachable_page(ec);
            co_return co_await answer(client, std::move(page), parser);
        }
        // Interim answers stay between relay and server; the webview got its own 100 Continue.
        const unsigned status = response_parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
    }
    auto& response = response_parser->get();

    // Rewritten for the loopback origin, a 101 included.
    rewrite_response(response.base(), state->local_authority);

    if (response.result() == http::status::switching_protocols) {
        response.body().data = nullptr;
        response.body().size = 0;
        response.body().more = false;
        http::response_serializer<http::buffer_body> sr{response};
        auto [ec, n] = co_await http::async_write_header(client, sr, use_tuple);
        (void)n;
        if (ec || !upgrade_requested) co_return AfterRequest::close;
        // Whatever either parser read beyond its head belongs to the tunnel.
        upgraded.emplace(Upgraded{std::move(server), buffered_text(buffer), buffered_text(upstream_buffer)});
        buffer.consume(buffer.size());
        co_return AfterRequest::tunnel;
    }

    // The response streams back.
    const bool keep = request.keep_alive() && response.keep_alive() && !response_parser->need_eof();
    auto [delivered, ec] = co_await pump_body(server, upstream_buffer, *response_parser, client, response);
    (void)ec;
    if (delivered != PumpEnd::done) co_return AfterRequest::close;
    co_return keep ? AfterRequest::keep_alive : AfterRequest::close;
}

}  // namespace qor::relay
