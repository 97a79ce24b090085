#pragma once
// A host reached over a link that can fail: a network namespace of its own, joined to this one by
// a veth pair (10.a.b.2 there, 10.a.b.1 here). Cutting the link takes its far end down, so that
// whatever is sent to the host is dropped without a word, as when a server drops off during a
// sleep or a change of network; restoring it brings the host back as it was. Needs root (the
// tests run as root); FarHost::unavailable() tells why it cannot be made.

#include <optional>
#include <string>

namespace qor::test {

class FarHost {
public:
    // Why no such host can be made here, or nothing when one can.
    static std::optional<std::string> unavailable();

    FarHost();  // throws std::runtime_error with the reason
    ~FarHost();
    FarHost(const FarHost&) = delete;
    FarHost& operator=(const FarHost&) = delete;

    const std::string& address() const { return address_; }
    void cut() const;
    void restore() const;
    // A TCP socket listening at the host's address on a port of the system's choosing, made inside
    // the host's namespace (where it stays). Throws on failure.
    int listen() const;

private:
    std::string netns_;
    std::string near_link_;
    std::string far_link_;
    std::string address_;
};

}  // namespace qor::test
