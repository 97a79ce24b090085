/*
 * Recognises absolute https URLs by origin and rewrites them to the relay's plain http address.
 * https_origin_of does the splitting, after_origin compares the result with an expected origin,
 * and at_relay joins the remainder to a local authority. page_request_at_relay tries that for the
 * server, then for the relay itself. A reference that does not match comes back as nothing.
 */
#include "relay/values/server_origin.hpp"

#include "relay/values/address_host.hpp"

namespace qor::relay {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == '\\';
}

// A port as the URL parser reads it: digits only, at most 65535; empty means the default.
std::optional<std::uint16_t> port_of(std::string_view digits) {
    if (digits.empty()) return std::uint16_t{443};
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit: value is at most 655359 here, so a long run of digits cannot
        // overflow.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<HttpsOrigin> https_origin_of(std::string_view url) {
    constexpr std::string_view scheme = "https:";
    if (url.size() < scheme.size() || !ascii_iequals(url.substr(0, scheme.size()), scheme))
        return std::nullopt;
    std::size_t p = scheme.size();
    // A special scheme takes any run of slashes and backslashes before its authority.
    while (p < url.size() && (url[p] == '/' || url[p] == '\\')) ++p;
    std::size_t end = p;
    while (end < url.size() && !ends_authority(url[end])) ++end;
    std::string_view authority = url.substr(p, end - p);
    // White space or a control in the authority: the URL parser's own business, never a match.
    for (char c : authority)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;

    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    // Colons in brackets belong to an IPv6 host: in "[::1]:9443" the separator is the one at index
    // 5.
    for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) colon = i;
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty()) return std::nullopt;
    const auto port =
        port_of(colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1));
    if (!port) return std::nullopt;
    auto host = address::parse_host(address::to_valid_utf8(host_text));
    if (!host) return std::nullopt;
    // rest is a view into the caller's url, which must outlive it.
    return HttpsOrigin{{std::move(*host), *port}, url.substr(end)};
}

std::optional<std::string_view> after_origin(std::string_view url, const ServerAddress& origin) {
    const auto parsed = https_origin_of(url);
    if (!parsed || parsed->origin != origin) return std::nullopt;
    return parsed->rest;
}

std::optional<std::string> at_relay(std::string_view url, const ServerAddress& origin,
                                    std::string_view local_authority) {
    const auto rest = after_origin(url, origin);
    if (!rest) return std::nullopt;
    return "http://" + std::string(local_authority) + std::string(*rest);
}

std::string relay_authority(std::uint16_t relay_port) {
    return std::string(RELAY_HOST) + ":" + std::to_string(relay_port);
}

std::optional<std::string> page_request_at_relay(std::string_view url, const ServerAddress& server,
                                                 std::uint16_t relay_port, bool& refused) {
    refused = false;
    // Without a relay there is nowhere to send the request, so refused tells a URL of the server's
    // from an unrelated one; both return nothing.
    if (relay_port == 0) {
        refused = after_origin(url, server).has_value();
        return std::nullopt;
    }
    const std::string local = relay_authority(relay_port);
    if (auto at = at_relay(url, server, local)) return at;
    return at_relay(url, ServerAddress{std::string(RELAY_HOST), relay_port}, local);
}

}  // namespace qor::relay
