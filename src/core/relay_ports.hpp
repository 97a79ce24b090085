#pragma once
// Where a server's relay listens: at the same port from one start to the next whenever it can,
// since its pages' storage is kept by origin, the port included. The port it had last; for a new
// server, one derived from its address outside the kernel's ephemeral range (where any outgoing
// connection may take a port at any time), then a second one likewise; else any free port.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qor::app {

struct PortRange {
    std::uint16_t low = 0;
    std::uint16_t high = 0;  // included

    friend bool operator==(const PortRange&, const PortRange&) = default;
};

// The kernel's own default, for a system that does not say.
inline constexpr PortRange DEFAULT_EPHEMERAL_PORTS{32768, 60999};
// Derived ports are at or above this, clear of the ports services usually listen on.
inline constexpr std::uint16_t DERIVED_PORT_FLOOR = 20000;
inline constexpr const char* EPHEMERAL_RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range";

// "32768\t60999\n" as the kernel writes it (two numbers, white space around and between them,
// low not above high); nothing for anything else.
std::optional<PortRange> parse_port_range(std::string_view text);
// EPHEMERAL_RANGE_FILE's range, DEFAULT_EPHEMERAL_PORTS when it cannot be read.
PortRange ephemeral_ports();

// Two different ports for the address, at or above DERIVED_PORT_FLOOR and outside `ephemeral`,
// the same at every call for the same address; fewer when the range leaves no room.
std::vector<std::uint16_t> derived_ports(std::string_view address, PortRange ephemeral);

// The ports to try in order: `own` (the running relay's for this server, the port it had last;
// zeros left out), then the derived ones that no other server (`others`) has as its own.
std::vector<std::uint16_t> relay_port_candidates(const std::vector<std::uint16_t>& own,
                                                 const std::vector<std::uint16_t>& derived,
                                                 const std::vector<std::uint16_t>& others);

// The first candidate that `is_free` says can be bound, else 0 (any free port).
std::uint16_t first_free_port(const std::vector<std::uint16_t>& candidates,
                              const std::function<bool(std::uint16_t)>& is_free);

// Whether a listener could bind 127.0.0.1:port now, as the relay binds it.
bool loopback_port_free(std::uint16_t port);

}  // namespace qor::app
