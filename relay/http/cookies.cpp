/*
 * Rewrites cookie headers as they cross the relay. rewrite_pieces does the common work: it cuts a
 * value at each ';', trims the piece and lets a callback decide what is emitted, so the functions
 * that rename, drop or look for a cookie differ in little but their callback. Nothing is kept
 * between calls. The two validity tests work byte by byte on whole values.
 */
#include "relay/http/cookies.hpp"

#include <algorithm>

namespace qor::relay {

namespace {

// Header text only ever carries spaces and tabs as white space, but the other ASCII ones are
// trimmed too so that the rule matches a general white-space trim.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string_view trim_piece(std::string_view piece) {
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    return piece;
}

bool is_secure_attribute(std::string_view piece) {
    constexpr std::string_view secure = "secure";
    // Equal lengths keep secure[i] in range and let only the bare word match: "Secure=1" and
    // "secured" stay in the cookie.
    if (piece.size() != secure.size()) return false;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != secure[i]) return false;
    }
    return true;
}

namespace {

bool starts_with_name(std::string_view piece, std::string_view name) {
    // The longer size makes the read at name.size() valid. The '=' must follow at once, so
    // "qor_session2=a" and a bare "qor_session" do not match.
    return piece.size() > name.size() && piece.substr(0, name.size()) == name &&
           piece[name.size()] == '=';
}

// Splits at every ';', empty pieces included, and hands each trimmed piece to `piece_out`, which
// appends what should stay through the emitter it is given.
template <class F>
std::string rewrite_pieces(std::string_view value, F&& piece_out) {
    std::string out;
    out.reserve(value.size() + 8);
    bool first = true;
    auto emit = [&](std::string_view a, std::string_view b) {
        // The separator goes before a piece, never after it, so a dropped one leaves no gap: "a=1;
        // Secure; Path=/" becomes "a=1; Path=/".
        if (!first) out += "; ";
        first = false;
        out += a;
        out += b;
    };
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = value.find(';', start);
        const std::string_view piece = trim_piece(value.substr(
            start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        piece_out(piece, emit);
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return out;
}

// Hands each trimmed piece between two ';' to `visit`, empty ones included.
template <class F>
void for_each_piece(std::string_view value, F&& visit) {
    // The emitter goes unused, so the string built here stays empty and is discarded.
    rewrite_pieces(value, [&](std::string_view piece, auto&) { visit(piece); });
}

}  // namespace

bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // A plain char may be signed: without the cast, bytes from 0x80 up would be negative and
        // count as control characters.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

bool is_text_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 0x20 && c <= 0x7E) || c == '\t';
    });
}

std::optional<std::string> rewrite_set_cookie(std::string_view value) {
    std::string out = rewrite_pieces(value, [](std::string_view piece, auto& emit) {
        if (is_secure_attribute(piece)) return;
        if (starts_with_name(piece, SESSION_COOKIE))
            emit(LOCAL_SESSION_COOKIE, piece.substr(SESSION_COOKIE.size()));
        else
            emit(piece, {});
    });
    if (!valid_header_value(out)) return std::nullopt;
    return out;
}

bool holds_relay_secret(std::string_view value, std::string_view secret) {
    bool found = false;
    for_each_piece(value, [&](std::string_view piece) {
        if (!starts_with_name(piece, RELAY_SECRET_COOKIE)) return;
        const std::string_view given = piece.substr(RELAY_SECRET_COOKIE.size() + 1);
        if (given.size() != secret.size()) return;
        // Differences are gathered over the whole length instead of stopping at the first, which
        // would show in the time how many bytes were right.
        unsigned char differ = 0;
        for (std::size_t i = 0; i < given.size(); ++i)
            differ |= static_cast<unsigned char>(given[i] ^ secret[i]);
        found = found || differ == 0;
    });
    return found;
}

std::optional<std::string> without_relay_secret(std::string_view value) {
    bool dropped = false;
    bool left = false;
    std::string out = rewrite_pieces(value, [&](std::string_view piece, auto& emit) {
        if (starts_with_name(piece, RELAY_SECRET_COOKIE)) {
            dropped = true;
            return;
        }
        left = left || !piece.empty();
        emit(piece, {});
    });
    // Without the relay's cookie the value keeps its spacing; with it, "a=1;__qor_app_relay=x;b=2"
    // becomes "a=1; b=2".
    if (!dropped) return std::string(value);
    if (!left) return std::nullopt;
    return out;
}

std::string rewrite_request_cookie(std::string_view value) {
    return rewrite_pieces(value, [](std::string_view piece, auto& emit) {
        // The rest is taken from the '=' on, so "qor_session=x" becomes "__Host-qor_session=x".
        if (starts_with_name(piece, LOCAL_SESSION_COOKIE))
            emit(SESSION_COOKIE, piece.substr(LOCAL_SESSION_COOKIE.size()));
        else
            emit(piece, {});
    });
}

}  // namespace qor::relay
