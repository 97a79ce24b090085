#pragma once
// An nginx relay of the benchmark's own, set up as the harness's (plain HTTP in, a new TLS
// connection per request out, no session reuse, nothing buffered) but forwarding to another
// address: a delay proxy in front of the upstream.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "relay/values/expected.hpp"

namespace qor::page_load {

using relay::Expected;
using relay::unexpected;

class WanNginx {
public:
    // Writes its configuration under `dir` (its prefix: config, pid, logs, temp files), starts it
    // in a session of its own on a free port of 127.0.0.1 and waits until it accepts. `upstream`
    // is "IP:PORT", reached over HTTPS. It dies with this process if this process dies first.
    static Expected<std::unique_ptr<WanNginx>, std::string> start(const std::filesystem::path& dir,
                                                                  const std::string& upstream);
    ~WanNginx();  // stops its whole process group and reaps the master
    WanNginx(const WanNginx&) = delete;
    WanNginx& operator=(const WanNginx&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }  // the master, leader of the process group

private:
    WanNginx(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}
    pid_t pid_;
    std::uint16_t port_;
};

}  // namespace qor::page_load
