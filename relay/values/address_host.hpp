#pragma once
// The host half of the WHATWG URL parser, for special schemes: IPv6 literals, IPv4 number forms
// and domains through UTS #46. Used by ServerAddress::parse; split out to be tested on its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::relay::address {

using Ipv6 = std::array<std::uint16_t, 8>;

// Replaces every ill-formed UTF-8 sequence with U+FFFD, the way the Encoding Standard's decoder
// does, so that the rest of the parser only sees well-formed text.
std::string to_valid_utf8(std::string_view bytes);

// Decodes one code point of well-formed UTF-8 at `pos` and moves `pos` past it.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

std::optional<std::uint32_t> parse_ipv4(std::string_view ascii);
std::string serialize_ipv4(std::uint32_t address);

// Text between the brackets of an IPv6 literal.
std::optional<Ipv6> parse_ipv6(std::string_view text);
// Compressed form without brackets.
std::string serialize_ipv6(const Ipv6& address);

// UTS #46 ToASCII with the URL Standard's settings and its ASCII fast path.
std::optional<std::string> domain_to_ascii(std::string_view utf8);

// The URL host parser for a special scheme, given well-formed UTF-8 without tab or newline.
// Returns the serialised host; IPv6 comes without brackets.
std::optional<std::string> parse_host(std::string_view input);

}  // namespace qor::relay::address
