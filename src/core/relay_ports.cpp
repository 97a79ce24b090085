#include "src/core/relay_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace qor::app {

namespace {

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view skip_space(std::string_view text) {
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    return text;
}

// A decimal port at the start of `text`, which it consumes.
std::optional<std::uint16_t> take_port(std::string_view& text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value > 65535) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return static_cast<std::uint16_t>(value);
}

// FNV-1a: the same value for the same bytes on every build and machine.
std::uint64_t stable_hash(std::string_view bytes, std::uint64_t seed) {
    std::uint64_t hash = 0xcbf29ce484222325ULL ^ seed;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

std::optional<PortRange> parse_port_range(std::string_view text) {
    text = skip_space(text);
    const auto low = take_port(text);
    if (!low || text.empty() || !space(text.front())) return std::nullopt;
    text = skip_space(text);
    const auto high = take_port(text);
    if (!high || !skip_space(text).empty() || *low > *high) return std::nullopt;
    return PortRange{*low, *high};
}

PortRange ephemeral_ports() {
    std::ifstream in(EPHEMERAL_RANGE_FILE);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return parse_port_range(text).value_or(DEFAULT_EPHEMERAL_PORTS);
}

std::vector<std::uint16_t> derived_ports(std::string_view address, PortRange ephemeral) {
    // The allowed ports in two stretches: below the range and above it.
    struct Stretch {
        unsigned low, high;  // included; empty when low > high
    };
    const unsigned floor = DERIVED_PORT_FLOOR;
    const Stretch stretches[] = {
        {floor, ephemeral.low == 0 ? 0u : ephemeral.low - 1u},
        {std::max<unsigned>(floor, ephemeral.high + 1u), 65535},
    };
    unsigned count = 0;
    for (const Stretch& s : stretches)
        if (s.low <= s.high) count += s.high - s.low + 1;
    const auto port_at = [&](unsigned index) {
        for (const Stretch& s : stretches) {
            if (s.low > s.high) continue;
            if (index <= s.high - s.low) return static_cast<std::uint16_t>(s.low + index);
            index -= s.high - s.low + 1;
        }
        return std::uint16_t{0};
    };

    std::vector<std::uint16_t> ports;
    if (count == 0) return ports;
    const unsigned first = static_cast<unsigned>(stable_hash(address, 0) % count);
    ports.push_back(port_at(first));
    if (count == 1) return ports;
    unsigned second = static_cast<unsigned>(stable_hash(address, 1) % count);
    if (second == first) second = (first + 1) % count;
    ports.push_back(port_at(second));
    return ports;
}

std::vector<std::uint16_t> relay_port_candidates(const std::vector<std::uint16_t>& own,
                                                 const std::vector<std::uint16_t>& derived,
                                                 const std::vector<std::uint16_t>& others) {
    std::vector<std::uint16_t> candidates;
    const auto add = [&](std::uint16_t port) {
        if (port != 0 && std::find(candidates.begin(), candidates.end(), port) == candidates.end())
            candidates.push_back(port);
    };
    for (std::uint16_t port : own) add(port);
    for (std::uint16_t port : derived)
        if (std::find(others.begin(), others.end(), port) == others.end()) add(port);
    return candidates;
}

std::uint16_t first_free_port(const std::vector<std::uint16_t>& candidates,
                              const std::function<bool(std::uint16_t)>& is_free) {
    for (std::uint16_t port : candidates)
        if (is_free(port)) return port;
    return 0;
}

bool loopback_port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace qor::app
