// libFuzzer target: arbitrary client bytes sent to the real relay over a loopback socket. Only
// the relay's public surface is used (Runtime, start_relay, RelayHandle), so the target outlives
// any rework of the relay's insides.
//
// Two relays run for the whole process: one in front of a loopback TLS server (forwarding,
// rewriting, tunnels; see loopback_upstream.hpp), one in front of a closed port (502 pages).
// Neither asks the application's secret (Admission::anyone), so that inputs reach past it.
// Input layout: the first byte picks the relay (bit 0) and how the client leaves (bits 1-2:
// 3 means it aborts after a short wait, otherwise it half-closes and reads until the relay closes);
// the rest is sent as is, with every "{A}" replaced by that relay's own authority so that inputs
// can carry the one Host the relay serves.
// After each input a plain GET on a new connection must get its 200 (or 502 for the closed port),
// and whatever the relay sent back must begin with an HTTP/1.1 status line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/loopback_upstream.hpp"
#include "relay/server/relay_server.hpp"
#include "relay/tls/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Relay {
    qor::relay::RelayHandle handle;
    std::string authority;
    std::string_view expected_status;
};

struct World {
    std::optional<qor::relay::Runtime> runtime{std::in_place, 2};
    qor::fuzz::LoopbackUpstream upstream;
    std::optional<Relay> live{start({"127.0.0.1", upstream.port()}, "HTTP/1.1 200 ")};
    std::optional<Relay> dead{start({"127.0.0.1", qor::fuzz::closed_port()}, "HTTP/1.1 502 ")};

    // At exit, before LeakSanitizer looks: the relays stop and the runtime ends, destroying
    // whatever tasks are still in flight, so that everything the relay allocated is either
    // freed or reported. The loopback server stays, reachable, with its threads.
    void stop_relays() {
        live.reset();
        dead.reset();
        runtime.reset();
    }

    Relay start(qor::relay::ServerAddress target, std::string_view expected) {
        auto handle = qor::relay::start_relay(
            runtime->executor(), std::move(target), upstream.fingerprint(), 0, {},
            {qor::relay::ConnectTimeouts{2s, 2s}, {}, {}}, qor::relay::Admission::anyone);
        if (!handle) {
            std::fprintf(stderr, "relay did not start: %s\n", handle.error().c_str());
            std::abort();
        }
        std::string authority = "127.0.0.1:" + std::to_string(handle->port());
        return Relay{std::move(*handle), std::move(authority), expected};
    }
};

// Never destroyed (only its relays are stopped at exit). Its threads never take libFuzzer's
// SIGALRM, which would cut the server's blocking reads short.
World& world() {
    static World* w = [] {
        sigset_t alarm, previous;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &previous);
        auto* made = new World;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return made;
    }();
    return *w;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the socket to be ready until the deadline. libFuzzer's SIGALRM interrupts poll()
// every second; that is not the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n >= 0) return n == 1;
        if (errno != EINTR) return false;
    }
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        std::perror("connect to relay");
        std::abort();
    }
    if (!wait_ready(fd, POLLOUT, Clock::now() + 5s)) {
        std::fprintf(stderr, "relay does not accept\n");
        std::abort();
    }
    return fd;
}

// Sends what the relay takes before the deadline; it may close early, which is its right.
void send_bytes(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (!wait_ready(fd, POLLOUT, deadline)) return;
    }
}

// Everything the relay sends until it closes or the deadline passes (at most `keep` bytes kept).
std::string receive(int fd, Clock::time_point deadline, bool* closed = nullptr,
                    std::size_t keep = 4096) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf,
                       std::min(static_cast<std::size_t>(n), keep - std::min(keep, out.size())));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (closed) *closed = true;
            return out;
        }
        if (!wait_ready(fd, POLLIN, deadline)) return out;
    }
}

void abortive_close(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

std::string with_authority(std::string_view input, const std::string& authority) {
    std::string out;
    out.reserve(input.size() + 32);
    for (;;) {
        const auto hit = input.find("{A}");
        out.append(input.substr(0, hit));
        if (hit == std::string_view::npos) return out;
        out.append(authority);
        input.remove_prefix(hit + 3);
    }
}

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// One plain GET on a new connection: the answer's first bytes, and whether the relay closed.
std::string plain_get(const Relay& relay, bool& closed, bool diagnose = false) {
    const auto start = Clock::now();
    const int fd = connect_to(relay.handle.port());
    const auto connected = Clock::now();
    const auto deadline = connected + 10s;
    send_bytes(fd, "GET / HTTP/1.1\r\nHost: " + relay.authority + "\r\nConnection: close\r\n\r\n",
               deadline);
    std::string answer = receive(fd, deadline, &closed);
    if (diagnose && !answer.starts_with(relay.expected_status)) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        std::fprintf(
            stderr, "client port %u: connected after %lld ms, answer after %lld ms\n",
            ntohs(local.sin_port),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(connected - start).count()),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count()));
    }
    ::close(fd);
    return answer;
}

// The relay still serves a plain request on a new connection. When it does not, what the process
// holds and whether the relay comes back are told before the input is recorded; with
// QOR_FUZZ_GDB set, every thread's stack too.
void check_serves(const Relay& relay) {
    bool closed = false;
    const std::string answer = plain_get(relay, closed, std::getenv("QOR_FUZZ_GDB") != nullptr);
    if (answer.starts_with(relay.expected_status)) return;
    std::fprintf(stderr, "relay %s no longer serves: %s\n%.*s\n", relay.authority.c_str(),
                 closed ? "closed" : "timed out",
                 static_cast<int>(std::min<std::size_t>(answer.size(), 300)), answer.data());
    std::fprintf(stderr, "descriptors %zu, threads %zu\n", entries("/proc/self/fd"),
                 entries("/proc/self/task"));
    if (std::getenv("QOR_FUZZ_GDB")) {
        const std::string command = "ss -tnpoi 2>&1 | grep -A1 'pid=" + std::to_string(::getpid()) +
                                    ",' >&2; gdb -p " + std::to_string(::getpid()) +
                                    " -batch -ex 'thread apply all bt 30' >&2 2>/dev/null";
        [[maybe_unused]] const int status = std::system(command.c_str());
    }
    bool closed_again = false;
    const std::string again = plain_get(relay, closed_again);
    std::fprintf(stderr, "a second request %s\n",
                 again.starts_with(relay.expected_status) ? "is served" : "fails too");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    world();
    std::atexit([] { world().stop_relays(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    World& w = world();
    const std::uint8_t mode = data[0];
    const Relay& relay = (mode & 1) ? *w.dead : *w.live;
    const bool aborts = ((mode >> 1) & 3) == 3;
    const std::string bytes = with_authority(
        std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), relay.authority);

    const int fd = connect_to(relay.handle.port());
    send_bytes(fd, bytes, Clock::now() + 2s);
    std::string answer;
    if (aborts) {
        answer = receive(fd, Clock::now() + 100ms);
        abortive_close(fd);
    } else {
        ::shutdown(fd, SHUT_WR);
        answer = receive(fd, Clock::now() + 3s);
        ::close(fd);
    }
    if (!answer.empty() && !std::string_view("HTTP/1.1 ").starts_with(answer.substr(0, 9))) {
        std::fprintf(stderr, "relay answered with something else than HTTP/1.1: %.*s\n",
                     static_cast<int>(std::min<std::size_t>(answer.size(), 300)), answer.data());
        std::abort();
    }
    check_serves(relay);
    return 0;
}
