#pragma once
// A distant server on loopback: a TCP proxy that forwards bytes blindly (TLS passes through) to
// one upstream, delaying each chunk by half a round trip in each direction, in order, and a
// connection's first bytes by one round trip more, as TCP's handshake would. No bandwidth limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "relay/values/expected.hpp"

namespace qor::page_load {

using relay::Expected;
using relay::unexpected;

class DelayProxy {
public:
    // Listens on 127.0.0.1 (a free port) and forwards each connection to upstream_ip:port (a
    // numeric address), on a thread of its own. The round trip starts at zero.
    static Expected<std::unique_ptr<DelayProxy>, std::string> start(const std::string& upstream_ip,
                                                                    std::uint16_t upstream_port);
    ~DelayProxy();  // closes the listener and every connection at once, joins the thread
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // From any thread; applies to the chunks read from then on, open connections included (a
    // chunk is never delivered before one read earlier in its direction).
    void set_round_trip(std::chrono::microseconds round_trip);

    struct State;  // private to the proxy: its loop, thread and listener

private:
    DelayProxy(std::unique_ptr<State> state, std::uint16_t port);
    std::unique_ptr<State> state_;
    std::uint16_t port_;
};

}  // namespace qor::page_load
