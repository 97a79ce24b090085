// Soak of the relay: the real relay (started through its public interface) in front of a real TLS
// server in the same process, driven by a thousand concurrent connections, a thousand open
// WebSocket tunnels, clients that abort uploads and downloads, and a server that resets in the
// middle of a body. Afterwards, once everything has closed, the process must hold what it held
// before: the same descriptors and threads, and its heap back to where it was.
//   relay_soak [--connections N] [--tunnels N] [--aborts N] [--rounds R] [--opening N]
// Exit status: 0 when every scenario behaved and the process came back to its baseline.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clients.hpp"
#include "process_stats.hpp"
#include "relay/server/relay_server.hpp"
#include "relay/tls/runtime.hpp"
#include "tls_upstream.hpp"

namespace {

using namespace std::chrono_literals;
using qor::soak::Outcome;
using qor::soak::ProcessStats;

// Heap the process may keep after the load without it counting as a leak. Asio keeps the reactor
// state of every socket it once had open (168 bytes with Boost 1.81, plus the allocator's header)
// in a pool for the next socket, so the pool stays as large as the peak number of sockets open
// at once; hence an allowance per descriptor at the peak. A fixed part covers what is made once
// per thread (Asio's recycled handler blocks, OpenSSL's per-thread state).
constexpr std::size_t HEAP_PER_PEAK_DESCRIPTOR = 256;
constexpr std::size_t HEAP_FIXED = 512 * 1024;
// From one round to the next the pools are nearly at their size (the peak varies a little): the
// heap must stay put. A leak of a hundred bytes per connection, over the 3,400 connections of a
// round, exceeds this; smaller ones are LeakSanitizer's to find.
constexpr std::size_t HEAP_ROUND_TOLERANCE = 256 * 1024;
// The relay keeps connections made ahead of requests for a while after the last one; the process
// is sampled only once it holds none (the upstream then has no connection open at all), so that a
// quiet relay is never mistaken for one that gave back more than it took, nor a leak for
// connections kept on purpose.
const std::chrono::seconds NOTHING_MADE_AHEAD_WITHIN =
    std::chrono::duration_cast<std::chrono::seconds>(qor::relay::WarmPolicy{}.keep_for) + 15s;
// Resident memory, after glibc has returned what it can: freed pages inside arenas that still hold
// a live block stay resident, so only a large difference means something.
constexpr std::size_t RSS_TOLERANCE = 32 * 1024 * 1024;

struct Options {
    int connections = 1000;
    int tunnels = 1000;
    int aborts = 200;
    int rounds = 2;
    int opening = 0;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        const std::string_view name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (value <= 0) return false;
        if (name == "--connections")
            options.connections = value;
        else if (name == "--tunnels")
            options.tunnels = value;
        else if (name == "--aborts")
            options.aborts = value;
        else if (name == "--rounds")
            options.rounds = value;
        else if (name == "--opening")
            options.opening = value;
        else
            return false;
    }
    return true;
}

rlim_t raise_descriptor_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    return files.rlim_cur;
}

std::string describe(const ProcessStats& s) {
    return "descriptors " + std::to_string(s.descriptors) + ", threads " +
           std::to_string(s.threads) + ", RSS " + qor::soak::mebibytes(s.rss_bytes) +
           ", heap in use " + qor::soak::mebibytes(s.heap_in_use);
}

bool report(std::string_view name, const Outcome& o, int expected, std::string_view what,
            std::size_t& peak) {
    peak = std::max(peak, o.peak_descriptors);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " (%.1f s)", o.seconds);
    std::cout << "  " << name << seconds << ": " << o.succeeded << "/" << o.started << " " << what;
    if (o.peak_descriptors) std::cout << "; descriptors at the peak " << o.peak_descriptors;
    for (const auto& [why, n] : o.failures) std::cout << "; " << n << " x " << why;
    if (o.timed_out)
        std::cout << "; " << (o.started - o.finished) << " still running at the time limit";
    std::cout << std::endl;
    return o.succeeded == expected && !o.timed_out;
}

// One pass of every scenario; false when a scenario did not behave.
bool run_round(const qor::soak::ClientTarget& target, const Options& o, std::size_t& peak) {
    bool ok = true;
    ok &= report("concurrent connections",
                 qor::soak::concurrent_requests(target, o.connections, 120s), o.connections,
                 "answered 200 with the whole page, all open at once", peak);
    ok &= report("WebSocket tunnels", qor::soak::open_tunnels(target, o.tunnels, 180s), o.tunnels,
                 "upgraded (101), all open at once, echoed, closed by the relay after the client",
                 peak);
    ok &= report("aborted uploads", qor::soak::abort_uploads(target, o.aborts, 120s), o.aborts,
                 "sent 256 KiB of a 4 MiB body, then reset", peak);
    ok &= report("aborted downloads", qor::soak::abort_downloads(target, o.aborts, 120s), o.aborts,
                 "read 256 KiB of an 8 MiB body, then reset", peak);
    ok &= report("server resets mid-body", qor::soak::server_resets(target, o.aborts, 120s),
                 o.aborts, "got the 200 head, a cut body and the connection closed", peak);
    return ok;
}

// Waits until the server has seen every connection end, those the relay made ahead included, and
// the descriptor count has stopped moving (back to the baseline when there is one): connections
// close asynchronously on both sides of the relay. At most `limit`.
ProcessStats settle(const std::optional<ProcessStats>& baseline,
                    const qor::soak::TlsUpstream& upstream, std::chrono::seconds limit,
                    double& waited) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t last = qor::soak::sample_process().descriptors;
    for (;;) {
        std::this_thread::sleep_for(200ms);
        const auto now = std::chrono::steady_clock::now();
        const std::size_t fds = qor::soak::sample_process().descriptors;
        const bool quiet = upstream.open_connections() == 0 && fds == last &&
                           (!baseline || fds <= baseline->descriptors);
        last = fds;
        if (quiet || now - start > limit) {
            waited = std::chrono::duration<double>(now - start).count();
            break;
        }
    }
    std::this_thread::sleep_for(500ms);
    qor::soak::release_free_memory();
    return qor::soak::sample_process();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::cerr << "usage: relay_soak [--connections N] [--tunnels N] [--aborts N] [--rounds R] "
                     "[--opening N]\n";
        return 2;
    }
    const rlim_t files = raise_descriptor_limit();

    int status = 0;
    {
        qor::relay::Runtime runtime;
        qor::soak::TlsUpstream upstream;
        auto relay = qor::relay::start_relay(
            runtime.executor(), qor::relay::ServerAddress{"127.0.0.1", upstream.port()},
            upstream.fingerprint(), 0, {}, {}, qor::relay::Admission::anyone);
        if (!relay) {
            std::cerr << "relay_soak: " << relay.error() << "\n";
            return 1;
        }
        const qor::soak::ClientTarget target{
            relay->port(), "127.0.0.1:" + std::to_string(relay->port()), options.opening};
        std::cout << "relay " << relay->url() << " -> TLS upstream 127.0.0.1:" << upstream.port()
                  << "; descriptor limit " << files
                  << (options.opening ? "; at most " + std::to_string(options.opening) +
                                            " connections opening at once"
                                      : "")
                  << (qor::soak::under_address_sanitizer() ? "; AddressSanitizer" : "")
                  << std::endl;

        // A small pass first, so that what is made once per process or per thread (runtime
        // threads' caches, OpenSSL's tables) is in the baseline rather than counted as growth.
        std::cout << "warm-up:" << std::endl;
        std::size_t peak = 0;
        bool behaved = run_round(target, Options{8, 8, 8, 1, 0}, peak);
        double waited = 0;
        const ProcessStats baseline =
            settle(std::nullopt, upstream, NOTHING_MADE_AHEAD_WITHIN, waited);
        std::printf("baseline (nothing made ahead, after %.1f s): %s\n", waited,
                    describe(baseline).c_str());

        bool closed_each_round = true;
        std::vector<ProcessStats> settled;
        for (int round = 1; round <= options.rounds; ++round) {
            std::cout << "round " << round << ":" << std::endl;
            behaved &= run_round(target, options, peak);
            settled.push_back(settle(baseline, upstream, NOTHING_MADE_AHEAD_WITHIN, waited));
            std::printf("  settled in %.1f s: %s\n", waited, describe(settled.back()).c_str());
            closed_each_round &= settled.back().descriptors == baseline.descriptors &&
                                 settled.back().threads == baseline.threads;
        }
        const ProcessStats& after = settled.back();
        const auto growth = [](std::size_t from, std::size_t to) {
            return static_cast<long long>(to) - static_cast<long long>(from);
        };
        const long long heap_growth = growth(baseline.heap_in_use, after.heap_in_use);
        const long long round_growth = growth(settled.front().heap_in_use, after.heap_in_use);
        const long long rss_growth = growth(baseline.rss_bytes, after.rss_bytes);
        const std::size_t heap_allowed = HEAP_FIXED + peak * HEAP_PER_PEAK_DESCRIPTOR;
        const std::size_t round_allowed =
            HEAP_ROUND_TOLERANCE * static_cast<std::size_t>(options.rounds - 1);
        const bool heap_back = heap_growth <= static_cast<long long>(heap_allowed);
        const bool heap_steady =
            options.rounds < 2 || round_growth <= static_cast<long long>(round_allowed);
        const bool rss_judged = !qor::soak::under_address_sanitizer();
        const bool rss_back = !rss_judged || rss_growth <= static_cast<long long>(RSS_TOLERANCE);

        std::cout << "after everything closed:\n";
        std::cout << "  descriptors: " << baseline.descriptors << " -> " << after.descriptors
                  << ", threads " << baseline.threads << " -> " << after.threads
                  << (closed_each_round ? " (back to the baseline after every round)"
                                        : " (NOT back to the baseline after every round)")
                  << "\n";
        std::cout << "  heap in use: " << qor::soak::signed_mebibytes(heap_growth)
                  << " since the baseline"
                  << (heap_back ? " (back to the baseline, within "
                                : " (NOT back to the baseline; allowed ")
                  << qor::soak::mebibytes(heap_allowed) << ": socket-state pool for " << peak
                  << " descriptors at the peak, per-thread caches)\n";
        if (options.rounds >= 2)
            std::cout << "  heap in use: " << qor::soak::signed_mebibytes(round_growth)
                      << " from round 1 to round " << options.rounds
                      << (heap_steady ? " (steady, within " : " (GROWING; allowed ")
                      << qor::soak::mebibytes(round_allowed) << ")\n";
        if (rss_judged)
            std::cout << "  RSS: " << qor::soak::signed_mebibytes(rss_growth)
                      << (rss_back ? " (back to the baseline, within "
                                   : " (NOT back to the baseline; allowed ")
                      << qor::soak::mebibytes(RSS_TOLERANCE) << " of pages the allocator keeps)\n";
        else
            std::cout << "  RSS: " << qor::soak::signed_mebibytes(rss_growth)
                      << " (not judged: AddressSanitizer keeps freed memory in its quarantine)\n";
        std::cout << "  scenarios: " << (behaved ? "all behaved" : "SOME DID NOT BEHAVE") << "\n";
        const bool pass = behaved && closed_each_round && heap_back && heap_steady && rss_back;
        std::cout << (pass ? "PASS" : "FAIL") << std::endl;
        status = pass ? 0 : 1;
    }
    return status;
}
