#pragma once
// The page from a distant server: our relay, an nginx relay and the window straight at the
// upstream (HTTPS, its own keep-alive), each through its own delay proxy, at several round
// trips, for loads one after another and for loads after an idle while.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "page_files.hpp"
#include "relay/tls/runtime.hpp"

namespace qor::page_load {

struct WanOptions {
    std::vector<std::chrono::milliseconds> round_trips;
    long loads = 10;
    long warmup = 3;                       // at each round trip
    std::chrono::milliseconds idle{5000};  // before each load of the idle case
    std::chrono::milliseconds reading{0};  // the reading case's, when not 0
    std::string upstream_ip;               // numeric
    std::uint16_t upstream_port = 0;
    std::string pin;
    std::filesystem::path certificate;  // the upstream's, accepted from 127.0.0.1 for direct
    std::filesystem::path nginx_dir;    // the nginx relay's own prefix
    std::filesystem::path access_log;
};

// Runs the whole WAN comparison and prints it; the exit status of the program.
// `runtime_ids`: the runtime's thread ids, for our relay's CPU time.
int run_wan(const WanOptions& options, relay::Runtime& runtime,
            const std::vector<long>& runtime_ids, const Page& page,
            const std::filesystem::path& folder);

}  // namespace qor::page_load
