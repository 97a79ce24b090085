/*
 * Builds a throwaway network namespace with the ip command, ties it to the current one by a veth
 * pair and opens listening sockets inside it. The constructor either completes the whole setup or
 * removes what it made and throws, so the other methods can rely on the names it stored. Cutting
 * and restoring toggle only the far interface, while the descriptor from listen() belongs to the
 * caller. unavailable() runs the constructor once per process and remembers the outcome.
 */
#include "tests/support/far_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qor::test {

namespace {

// Quiet: what fails is said by the exception.
bool ip(const std::string& arguments) {
    const std::string command = "ip " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A subnet of its own for each host of each process: test processes run side by side.
struct Names {
    std::string netns, near_link, far_link, near_address, far_address;
};
Names names_for(int pid, int n) {
    // At most five digits of pid, an x and the host number keep an interface name such as
    // qfn70000x3 within Linux's limit of 15 characters.
    const std::string tag = std::to_string(pid % 100000) + "x" + std::to_string(n);
    const int a = 64 + (pid / 256) % 128;
    const int b = pid % 256;
    const std::string net = "10." + std::to_string(a) + "." + std::to_string(b) + ".";
    return {"qor-far-" + tag, "qfn" + tag, "qff" + tag, net + std::to_string(4 * n + 1),
            net + std::to_string(4 * n + 2)};
}

std::atomic<int> made{0};

}  // namespace

std::optional<std::string> FarHost::unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (geteuid() != 0) return "the tests of links that fail need root (network namespaces)";
        try {
            // Made and destroyed at once: only whether the constructor throws matters.
            FarHost probe;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }();
    return reason;
}

FarHost::FarHost() {
    // The remainder keeps n in 0..63, so the highest last octet is 4 * 63 + 2 = 254.
    const Names n = names_for(getpid(), made++ % 64);
    netns_ = n.netns;
    near_link_ = n.near_link;
    far_link_ = n.far_link;
    address_ = n.far_address;
    ip("netns del " + netns_);  // left by a run that was killed
    if (!ip("netns add " + netns_))
        throw std::runtime_error("cannot make a network namespace (ip netns add " + netns_ + ")");
    // The far end gets its address after the move, because changing namespace drops an interface's
    // addresses.
    const bool linked = ip("link add " + near_link_ + " type veth peer name " + far_link_) &&
                        ip("link set " + far_link_ + " netns " + netns_) &&
                        ip("addr add " + n.near_address + "/30 dev " + near_link_) &&
                        ip("link set " + near_link_ + " up") &&
                        ip("-n " + netns_ + " addr add " + address_ + "/30 dev " + far_link_) &&
                        ip("-n " + netns_ + " link set " + far_link_ + " up") &&
                        ip("-n " + netns_ + " link set lo up");
    if (!linked) {
        // The destructor does not run for a constructor that throws, so the cleanup is done here.
        ip("link del " + near_link_);
        ip("netns del " + netns_);
        throw std::runtime_error("cannot join a network namespace by a veth pair");
    }
}

FarHost::~FarHost() {
    // The far end goes with the namespace, and the near end with it.
    ip("netns del " + netns_);
    ip("link del " + near_link_);
}

void FarHost::cut() const {
    if (!ip("-n " + netns_ + " link set " + far_link_ + " down"))
        throw std::runtime_error("cannot take the far link down");
}

void FarHost::restore() const {
    if (!ip("-n " + netns_ + " link set " + far_link_ + " up"))
        throw std::runtime_error("cannot bring the far link up");
}

int FarHost::listen() const {
    int fd = -1;
    int error = 0;
    // A thread of its own enters the namespace: a socket belongs to the namespace it was made in.
    std::thread([&] {
        const int ns = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            // errno is per thread, so it is copied out for the caller's thread to report.
            error = errno;
            if (ns >= 0) ::close(ns);
            return;
        }
        ::close(ns);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which lets the kernel choose one at bind.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
        const int one = 1;
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 128) != 0) {
            error = errno;
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }).join();
    if (fd < 0)
        throw std::runtime_error("cannot listen on " + address_ + ": " + std::strerror(error));
    return fd;
}

}  // namespace qor::test
