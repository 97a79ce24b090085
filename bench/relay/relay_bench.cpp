// Runs the relay in-process against a given upstream, for the shared benchmark harness:
//   relay_bench --upstream HOST:PORT --pin FINGERPRINT --port PORT [--threads N]
// Prints the relay's URL and serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "relay/server/relay_server.hpp"
#include "relay/tls/descriptors.hpp"
#include "relay/tls/runtime.hpp"

namespace {

std::optional<qor::relay::ServerAddress> parse_upstream(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    std::string host(text.substr(0, colon));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const long port = std::strtol(std::string(text.substr(colon + 1)).c_str(), nullptr, 10);
    if (host.empty() || port <= 0 || port > 65535) return std::nullopt;
    return qor::relay::ServerAddress{host, static_cast<std::uint16_t>(port)};
}

int usage() {
    std::cerr
        << "usage: relay_bench --upstream HOST:PORT --pin FINGERPRINT --port PORT [--threads N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<qor::relay::ServerAddress> upstream;
    std::string pin;
    long port = -1;
    unsigned threads = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view opt = argv[i];
        const char* value = argv[i + 1];
        if (opt == "--upstream")
            upstream = parse_upstream(value);
        else if (opt == "--pin")
            pin = value;
        else if (opt == "--port")
            port = std::strtol(value, nullptr, 10);
        else if (opt == "--threads")
            threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else
            return usage();
    }
    if (argc % 2 == 0 || !upstream || pin.empty() || port < 0 || port > 65535) return usage();

    // As the application does; the harness opens a thousand tunnels at once, two descriptors each.
    qor::relay::raise_descriptor_limit();

    // Blocked before the runtime's threads exist, so that only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    qor::relay::Runtime runtime(threads);
    // Its clients are other programs, which hold no secret of the application's.
    auto relay = qor::relay::start_relay(runtime.executors(), *upstream, pin,
                                         static_cast<std::uint16_t>(port), {}, {},
                                         qor::relay::Admission::anyone);
    if (!relay) {
        std::cerr << "relay_bench: " << relay.error() << "\n";
        return 1;
    }
    std::cout << relay->url() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
