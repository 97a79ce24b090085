// libFuzzer target: the rewrite of a server's response head. The input is a head's field lines
// ("\n" stands for CRLF), read by Beast's response parser after a fixed status line, exactly as
// the relay reads a server's head; the rewrite is then checked field by field:
//   - no Strict-Transport-Security is left;
//   - Set-Cookie: the text values that rewrite to a valid value, rewritten, in the server's order;
//   - Content-Security-Policy: when the first is text and its rewrite is valid, that rewrite is
//     the only one; otherwise every one passes unchanged;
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
           iequals(name, "Content-Security-Policy");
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

    qor::relay::rewrite_response(head, LOCAL_AUTHORITY);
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
    if (csp)
        require(csp_after == std::vector<std::string>{*csp});
    else
        require(csp_after == csp_before);

    std::vector<Field> others_before, others_after;
    for (const auto& f : before)
        if (!is_rewritten_name(f.first)) others_before.push_back(f);
    for (const auto& f : after)
        if (!is_rewritten_name(f.first)) others_after.push_back(f);
    require(others_before == others_after);
    return 0;
}
