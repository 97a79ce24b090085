#include "relay/values/server_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <unicode/uchar.h>

#include "relay/values/address_host.hpp"

namespace qor::relay {

namespace {

bool is_white_space(char32_t cp) {
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

// Trims characters with the Unicode White_Space property; `s` is well-formed UTF-8.
std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_white_space(address::next_code_point(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        if (!is_white_space(address::next_code_point(s, pos))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == '\\';
}

struct UrlAuthority {
    std::string host;
    std::optional<std::uint16_t> port;  // none when absent, empty or the default 443
};

// The URL parser from the scheme "https:" up to the end of the port; what follows (path, query,
// fragment) cannot make an https URL fail and is not needed.
std::optional<UrlAuthority> parse_https_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces go, then tabs and newlines anywhere.
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) --last;
    std::string input;
    input.reserve(last - first);
    for (char c : text.substr(first, last - first)) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    constexpr std::string_view scheme = "https:";
    if (input.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::size_t p = scheme.size();
    // Special scheme: any run of slashes and backslashes before the authority is skipped.
    while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;

    std::size_t end = p;
    while (end < input.size() && !ends_authority(input[end])) ++end;
    std::string_view authority = std::string_view(input).substr(p, end - p);

    // User info runs to the last "@" and is dropped.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }

    // The host ends at the first ":" outside brackets.
    bool inside_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        char c = authority[i];
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        if (c == ':' && !inside_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty()) return std::nullopt;
    auto host = address::parse_host(host_text);
    if (!host) return std::nullopt;

    UrlAuthority result{std::move(*host), std::nullopt};
    if (colon != std::string_view::npos) {
        std::string_view digits = authority.substr(colon + 1);
        std::uint32_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return std::nullopt;
        }
        if (!digits.empty() && value != 443) result.port = static_cast<std::uint16_t>(value);
    }
    return result;
}

}  // namespace

Expected<ServerAddress, std::string> ServerAddress::parse(std::string_view typed) {
    const std::string valid = address::to_valid_utf8(typed);
    const std::string_view trimmed = trim_white_space(valid);
    if (trimmed.empty()) return unexpected(std::string(ADDRESS_EMPTY));
    if (trimmed.starts_with("http://")) return unexpected(std::string(ADDRESS_NOT_HTTPS));

    std::string url;
    if (!trimmed.starts_with("https://")) url = "https://";
    url += trimmed;

    auto parsed = parse_https_url(url);
    if (!parsed) return unexpected(std::string(ADDRESS_INVALID));

    ServerAddress address;
    address.host = std::move(parsed->host);
    if (parsed->port) {
        address.port = *parsed->port;
    } else if (trimmed.find(":443") != std::string_view::npos) {
        address.port = 443;
    } else {
        address.port = DEFAULT_PORT;
    }
    return address;
}

std::string ServerAddress::authority() const {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != 443) out += ":" + std::to_string(port);
    return out;
}

std::string ServerAddress::url() const {
    // Port 443 is written out: the URL parser would drop it and the address would read back as
    // the default port.
    std::string out = "https://" + authority();
    if (port == 443) out += ":443";
    return out;
}

namespace {

// An IPv4 address in dotted decimal or an IPv6 address (with or without a zone), as the system
// reads them.
bool is_ip_literal(std::string_view host) {
    const std::string text(host);
    unsigned char bytes[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return true;
    const std::string address = text.substr(0, text.find('%'));
    return ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

}  // namespace

ServerNameKind server_name_kind(std::string_view host) {
    if (is_ip_literal(host)) return ServerNameKind::ip;

    std::string_view name = host;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return ServerNameKind::invalid;
    bool last_all_digits = true;
    std::size_t label_start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            const std::string_view label = name.substr(label_start, i - label_start);
            if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
                return ServerNameKind::invalid;
            last_all_digits = label.find_first_not_of("0123456789") == std::string_view::npos;
            label_start = i + 1;
            continue;
        }
        const char c = name[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return ServerNameKind::invalid;
    }
    return last_all_digits ? ServerNameKind::invalid : ServerNameKind::dns;
}

}  // namespace qor::relay
