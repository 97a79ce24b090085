#include "relay/tls/liveness.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace qor::relay {

namespace asio = boost::asio;

namespace {

int whole_seconds(std::chrono::seconds s) {
    return static_cast<int>(std::max<std::chrono::seconds::rep>(s.count(), 1));
}

void set_tcp(int fd, int option, int value) {
    ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
}

// Probes that go unanswered end the connection through TCP_USER_TIMEOUT (which, with keepalive
// on, counts from the last byte received); the count only matters where that limit is not kept.
constexpr int PROBES = 3;

void apply(int fd, std::chrono::seconds idle, std::chrono::seconds interval,
           std::chrono::milliseconds unacknowledged) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    set_tcp(fd, TCP_KEEPINTVL, whole_seconds(interval));
    set_tcp(fd, TCP_KEEPCNT, PROBES);
    set_tcp(fd, TCP_USER_TIMEOUT, static_cast<int>(unacknowledged.count()));
    // Last: setting it re-arms the probe's timer, from the last byte received.
    set_tcp(fd, TCP_KEEPIDLE, whole_seconds(idle));
}

// The upstream connections of one loop (an io_context run by one thread), touched by that thread
// alone. Its list is emptied when the loop shuts down, so that connections destroyed afterwards
// find nothing to leave.
class UpstreamWatch final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit UpstreamWatch(asio::execution_context& context) : service(context) {}

    void add(detail::Watched& watched) { watched_.push_back(watched); }

    // Probes at once (an idle socket's keepalive fires as soon as its idle time is shorter than
    // its silence), and gives each server its check_time; then everything is as it was.
    void check(const asio::any_io_executor& loop) {
        std::chrono::milliseconds longest{0};
        for (const detail::Watched& w : watched_) {
            apply(w.fd, std::chrono::seconds(1), std::chrono::seconds(1), w.liveness.check_time);
            longest = std::max(longest, w.liveness.check_time);
        }
        const std::uint64_t check = ++checks_;
        auto timer = std::make_shared<asio::steady_timer>(loop, longest);
        timer->async_wait([this, timer, check](boost::system::error_code ec) {
            if (ec || check != checks_) return;  // a later check restores
            for (const detail::Watched& w : watched_) apply_liveness(w.fd, w.liveness);
        });
    }

private:
    void shutdown() override { watched_.clear(); }

    boost::intrusive::list<detail::Watched, boost::intrusive::constant_time_size<false>> watched_;
    std::uint64_t checks_ = 0;
};

UpstreamWatch& watch_of(const asio::any_io_executor& loop) {
    return asio::use_service<UpstreamWatch>(asio::query(loop, asio::execution::context));
}

}  // namespace

void apply_liveness(int fd, const Liveness& liveness) {
    apply(fd, liveness.idle, liveness.interval, liveness.unacknowledged);
}

bool left_unacknowledged(int fd, std::chrono::steady_clock::duration silence) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    const auto since_ack = std::chrono::milliseconds(info.tcpi_last_ack_recv);
    return info.tcpi_unacked > 0 && since_ack >= silence;
}

void check_upstreams_now(const std::vector<asio::any_io_executor>& loops) {
    for (const auto& loop : loops) asio::post(loop, [loop] { watch_of(loop).check(loop); });
}

void detail::watch(const asio::any_io_executor& loop, Watched& watched) {
    watch_of(loop).add(watched);
}

}  // namespace qor::relay
