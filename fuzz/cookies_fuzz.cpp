// libFuzzer target: any bytes as a Set-Cookie value and as a Cookie value. Each rewritten piece
// is checked against the rule for its piece of the input, not just for absence of crashes:
//   - Cookie: no piece is dropped; each is the trimmed input piece, with "qor_session=" given
//     back its "__Host-" prefix; nothing invalid appears that was not in the input;
//   - Set-Cookie: a valid header value or nothing, always a value for header text; bare Secure
//     attributes gone, the session cookie renamed, every other piece kept in order;
//   - both are idempotent, and the name=value pair of a Set-Cookie comes back to the server
//     under the name the server gave it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/http/cookies.hpp"

namespace {

// A broken property names itself before the fuzzer records the input.
#define require(condition)                                                                        \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)

using qor::relay::is_secure_attribute;
using qor::relay::trim_piece;

std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto semi = s.find(';');
        out.push_back(s.substr(0, semi));
        if (semi == std::string_view::npos) return out;
        s.remove_prefix(semi + 1);
    }
}

// The pieces of a rewritten value: the first as is, the others after the joiner's space.
std::vector<std::string_view> output_pieces(std::string_view out) {
    std::vector<std::string_view> pieces = split(out);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        require(!pieces[i].empty() && pieces[i].front() == ' ');
        pieces[i].remove_prefix(1);
    }
    return pieces;
}

bool has_name(std::string_view piece, std::string_view name) {
    return piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=';
}

std::string renamed(std::string_view piece, std::string_view from, std::string_view to) {
    if (!has_name(piece, from)) return std::string(piece);
    return std::string(to) + std::string(piece.substr(from.size()));
}

void check_request_cookie(std::string_view input) {
    const std::string out = qor::relay::rewrite_request_cookie(input);
    const auto in_pieces = split(input);
    const auto out_pieces = output_pieces(out);
    require(in_pieces.size() == out_pieces.size());
    for (std::size_t i = 0; i < in_pieces.size(); ++i)
        require(out_pieces[i] == renamed(trim_piece(in_pieces[i]), qor::relay::LOCAL_SESSION_COOKIE,
                                         qor::relay::SESSION_COOKIE));

    // Only the input's own bytes and the fixed texts can appear.
    if (qor::relay::valid_header_value(input)) require(qor::relay::valid_header_value(out));
    if (qor::relay::is_text_value(input)) require(qor::relay::is_text_value(out));
    require(qor::relay::rewrite_request_cookie(out) == out);
}

void check_set_cookie(std::string_view input) {
    const std::optional<std::string> out = qor::relay::rewrite_set_cookie(input);
    if (qor::relay::is_text_value(input)) require(out.has_value());
    if (!out) {
        // Nothing only when the kept pieces carry a byte a header value cannot hold.
        std::string kept;
        for (auto piece : split(input)) kept += trim_piece(piece);
        require(!qor::relay::valid_header_value(kept));
        return;
    }
    require(qor::relay::valid_header_value(*out));

    std::vector<std::string> expected;
    for (auto piece : split(input)) {
        const auto t = trim_piece(piece);
        if (is_secure_attribute(t)) continue;
        expected.push_back(
            renamed(t, qor::relay::SESSION_COOKIE, qor::relay::LOCAL_SESSION_COOKIE));
    }
    if (expected.empty()) {
        require(out->empty());
    } else {
        const auto out_pieces = output_pieces(*out);
        require(out_pieces.size() == expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) require(out_pieces[i] == expected[i]);
        for (auto piece : out_pieces)
            require(!is_secure_attribute(piece) && !has_name(piece, qor::relay::SESSION_COOKIE));
    }

    const auto again = qor::relay::rewrite_set_cookie(*out);
    require(again.has_value() && *again == *out);

    // The cookie the webview stores goes back to the server under the server's name, unless the
    // server itself named a cookie "qor_session" (that one comes back prefixed, by design).
    const auto first = trim_piece(split(input).front());
    if (!out->empty() && !is_secure_attribute(first) &&
        !has_name(first, qor::relay::LOCAL_SESSION_COOKIE)) {
        const std::string_view stored = split(*out).front();
        require(qor::relay::rewrite_request_cookie(stored) == first);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_request_cookie(input);
    check_set_cookie(input);
    return 0;
}
