#pragma once
// The soak's clients: plain HTTP/1.1 over loopback TCP to the relay, as the webview speaks it,
// all on one io_context thread. Each scenario runs `count` clients at once and returns when the
// last has finished (or gives up after its time limit with what it saw so far).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace qor::soak {

struct ClientTarget {
    std::uint16_t port = 0;
    std::string authority;  // "127.0.0.1:PORT", the relay's Host
    // How many clients of the two thousand-client scenarios may be opening their connection at
    // the same moment (connect until the first answer); 0: all at once.
    int opening = 0;
};

struct Outcome {
    int started = 0;
    int succeeded = 0;  // did what the scenario expects (see each scenario)
    int finished = 0;   // ended, successfully or not
    bool timed_out = false;
    std::size_t peak_descriptors = 0;  // sampled while every client was open (0: not reached)
    double seconds = 0;
    std::map<std::string, int> failures;  // what went wrong, and for how many clients
};

// `count` connections, all open at once, each sends one GET and reads its 200 with the 4 KiB
// page; none closes before every one has its answer.
Outcome concurrent_requests(const ClientTarget& target, int count, std::chrono::seconds limit);

// `count` WebSocket upgrades: each gets 101, then all stay open together; each sends a message
// and must read it back, echoed through the tunnel; then each closes its side and waits for the
// relay to close the tunnel.
Outcome open_tunnels(const ClientTarget& target, int count, std::chrono::seconds limit);

// Each client announces a 4 MiB upload, sends 256 KiB of it and resets the connection.
Outcome abort_uploads(const ClientTarget& target, int count, std::chrono::seconds limit);

// Each client asks for the 8 MiB download, reads 256 KiB of it and resets the connection.
Outcome abort_downloads(const ClientTarget& target, int count, std::chrono::seconds limit);

// Each client asks for the answer that the server resets after 64 KiB of its 1 MiB body; it must
// see the 200 head, fewer body bytes than announced, and the relay closing the connection.
Outcome server_resets(const ClientTarget& target, int count, std::chrono::seconds limit);

}  // namespace qor::soak
