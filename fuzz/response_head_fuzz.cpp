// libFuzzer target: the rewrite of a server's response head. The input is a head's field lines
// ("\n" stands for CRLF), read by Beast's response parser after a fixed status line, exactly as
// the relay reads a server's head; the rewrite is then checked field by field:
//   - no Strict-Transport-Security is left;
//   - Set-Cookie: the text values that rewrite to a valid value, rewritten, in the server's order;
//   - Content-Security-Policy: when the first is text and its rewrite is valid, that rewrite is
//     the only one (none when nothing is left of it), holding the same directives but
//     upgrade-insecure-requests and block-all-mixed-content; otherwise every one passes unchanged;
//   - Location, Content-Location and Refresh: each value as it came, or the same with an https
//     URL of the server's origin turned into the relay's, whatever came after it kept;
//   - every other field, the status and the version are untouched, and every value stays valid.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "relay/http/cookies.hpp"
#include "relay/http/http_rules.hpp"

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {

// A broken property names itself before the fuzzer records the input.
#define require(condition)                                                                        \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)

constexpr std::string_view LOCAL_AUTHORITY = "127.0.0.1:8123";
constexpr std::string_view RELAY_ORIGIN = "http://127.0.0.1:8123";
const qor::relay::ServerAddress SERVER{"10.0.1.20", 8443};
constexpr std::string_view DIRECTIVE = "connect-src 'self'";

using Field = std::pair<std::string, std::string>;

std::vector<Field> fields_of(const http::response_header<>& head) {
    std::vector<Field> out;
    for (const auto& f : head)
        out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

std::vector<std::string> values_named(const std::vector<Field>& fields, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields)
        if (iequals(n, name)) out.push_back(v);
    return out;
}

bool is_rewritten_name(std::string_view name) {
    return iequals(name, "Strict-Transport-Security") || iequals(name, "Set-Cookie") ||
           iequals(name, "Content-Security-Policy") || iequals(name, "Location") ||
           iequals(name, "Content-Location") || iequals(name, "Refresh");
}

bool white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && white_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && white_space(v.back())) v.remove_suffix(1);
    return v;
}

// The directives of every policy in a field, trimmed, empty ones left out.
std::vector<std::string> directives_of(std::string_view field) {
    std::vector<std::string> out;
    std::string piece;
    for (std::size_t i = 0; i <= field.size(); ++i) {
        if (i == field.size() || field[i] == ';' || field[i] == ',') {
            if (!trimmed(piece).empty()) out.emplace_back(trimmed(piece));
            piece.clear();
        } else {
            piece += field[i];
        }
    }
    return out;
}

bool upgrades_to_tls(const std::string& directive) {
    const std::string name = directive.substr(0, directive.find_first_of(" \t\n\f\r"));
    return iequals(name, "upgrade-insecure-requests") || iequals(name, "block-all-mixed-content");
}

// A value that came as it was, or whose https URL of the server's origin now names the relay: what
// the relay wrote begins at an "https:" or "//" of the value, and everything before and after
// that URL's authority is kept.
bool same_or_pointed_at_relay(const std::string& before, const std::string& after) {
    if (after == before) return true;
    const std::size_t at = after.find(RELAY_ORIGIN);
    if (at == std::string::npos || before.compare(0, at, after, 0, at) != 0) return false;
    const std::string_view rest = std::string_view(after).substr(at + RELAY_ORIGIN.size());
    if (!std::string_view(before).ends_with(rest)) return false;
    const std::string_view url =
        std::string_view(before).substr(at, before.size() - at - rest.size());
    return iequals(url.substr(0, 6), "https:") || url.starts_with("//");
}

// A field value as HTTP carries it: white space around it is not part of it (Beast trims it on
// insertion, as a parser would on reading).
std::string field_value(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return std::string(v);
}

std::string replace_all(std::string_view value, std::string_view from, std::string_view to) {
    std::string out;
    for (;;) {
        const auto hit = value.find(from);
        if (hit == std::string_view::npos) break;
        out.append(value.substr(0, hit));
        out.append(to);
        value.remove_prefix(hit + from.size());
    }
    out.append(value);
    return out;
}

std::optional<http::response_header<>> parse_head(std::string_view lines) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (char c : lines) {
        if (c == '\n')
            head += "\r\n";
        else
            head += c;
    }
    head += "\r\n\r\n";
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(head.size() + 1));
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    if (ec || !parser.is_header_done()) return std::nullopt;
    return parser.release().base();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = parse_head(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    http::response_header<>& head = *parsed;
    const std::vector<Field> before = fields_of(head);
    const auto status = head.result_int();
    const auto version = head.version();

    qor::relay::rewrite_response(head, SERVER, LOCAL_AUTHORITY);
    const std::vector<Field> after = fields_of(head);

    require(head.result_int() == status && head.version() == version);
    require(values_named(after, "Strict-Transport-Security").empty());
    for (const auto& [n, v] : after) require(qor::relay::valid_header_value(v));

    std::vector<std::string> cookies;
    for (const auto& v : values_named(before, "Set-Cookie")) {
        if (!qor::relay::is_text_value(v)) continue;
        if (auto rewritten = qor::relay::rewrite_set_cookie(v))
            cookies.push_back(field_value(*rewritten));
    }
    require(values_named(after, "Set-Cookie") == cookies);

    const auto csp_before = values_named(before, "Content-Security-Policy");
    const auto csp_after = values_named(after, "Content-Security-Policy");
    std::optional<std::string> csp;
    if (!csp_before.empty() && qor::relay::is_text_value(csp_before.front())) {
        csp = replace_all(csp_before.front(), DIRECTIVE,
                          std::string(DIRECTIVE) + " ws://" + std::string(LOCAL_AUTHORITY));
        if (qor::relay::valid_header_value(*csp))
            csp = field_value(*csp);
        else
            csp.reset();
    }
    if (csp) {
        std::vector<std::string> kept;
        bool removed = false;
        for (auto& d : directives_of(*csp)) {
            if (upgrades_to_tls(d))
                removed = true;
            else
                kept.push_back(d);
        }
        if (!removed)
            require(csp_after == std::vector<std::string>{*csp});
        else if (kept.empty())
            require(csp_after.empty());
        else
            require(csp_after.size() == 1 && directives_of(csp_after.front()) == kept);
    } else {
        require(csp_after == csp_before);
    }

    for (const char* name : {"Location", "Content-Location", "Refresh"}) {
        const auto was = values_named(before, name);
        const auto now = values_named(after, name);
        require(was.size() == now.size());
        for (std::size_t i = 0; i < was.size(); ++i)
            require(same_or_pointed_at_relay(was[i], now[i]));
    }

    std::vector<Field> others_before, others_after;
    for (const auto& f : before)
        if (!is_rewritten_name(f.first)) others_before.push_back(f);
    for (const auto& f : after)
        if (!is_rewritten_name(f.first)) others_after.push_back(f);
    require(others_before == others_after);
    return 0;
}
