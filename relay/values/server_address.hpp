#pragma once
// What the user types as a server address, turned into a host and a port.

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/values/expected.hpp"

namespace qor::relay {

inline constexpr std::string_view ADDRESS_EMPTY = "adresse vide";
inline constexpr std::string_view ADDRESS_NOT_HTTPS = "Qor doit être joint en HTTPS (https://…)";
inline constexpr std::string_view ADDRESS_INVALID = "adresse invalide";
inline constexpr std::uint16_t DEFAULT_PORT = 8443;

struct ServerAddress {
    std::string host;  // serialised URL host; IPv6 without brackets; never empty
    std::uint16_t port = DEFAULT_PORT;

    // A ServerAddress, or one of the three texts above.
    static Expected<ServerAddress, std::string> parse(std::string_view typed);

    // Host (IPv6 in brackets), then ":" and the port unless it is 443.
    std::string authority() const;
    // The canonical address: "https://" + authority, with ":443" written out so that it parses
    // back to port 443.
    std::string url() const;

    friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// What a host is as a TLS server name.
//   dns: a name that may be sent as SNI: ASCII, at most 253 characters (one trailing dot
//        allowed), labels of 1 to 63 letters, digits, "-" or "_" that neither begin nor end with
//        "-", and a last label that is not all digits (that would be an IPv4 address);
//   ip: an IPv4 or IPv6 address literal (IPv6 without brackets): no SNI is sent;
//   invalid: anything else.
enum class ServerNameKind { dns, ip, invalid };
ServerNameKind server_name_kind(std::string_view host);

}  // namespace qor::relay
