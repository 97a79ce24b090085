#pragma once
// A small TLS server on 127.0.0.1 for driving the relay from a fuzz target: a self-signed
// certificate made in memory, blocking sockets, one thread per connection. What it answers
// depends on the request's path, so that inputs can reach every way a response is forwarded:
//   any request with an Upgrade field  101, then echoes every byte until the relay closes
//   /close...                          closes after the head, without answering
//   /reset...                          resets the connection after the head
//   /chunked...                        a chunked body with a trailer
//   /big...                            a 256 KiB body
//   anything else                      200 with Set-Cookie, two CSPs, HSTS and a short body

#include <cstdint>
#include <string>

namespace qor::fuzz {

class LoopbackUpstream {
public:
    LoopbackUpstream();  // listening when it returns; throws std::runtime_error on failure
    LoopbackUpstream(const LoopbackUpstream&) = delete;
    LoopbackUpstream& operator=(const LoopbackUpstream&) = delete;

    std::uint16_t port() const { return port_; }
    // SHA-256 of the certificate, display form.
    const std::string& fingerprint() const { return fingerprint_; }

private:
    void accept_loop();

    void* ctx_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
};

// A loopback port that nothing listens on (bound, then released).
std::uint16_t closed_port();

}  // namespace qor::fuzz
