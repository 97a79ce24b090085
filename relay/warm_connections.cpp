#include "relay/warm_connections.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "relay/forwarding.hpp"
#include "relay/relay_server.hpp"

namespace qor::relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A connection made exactly as a request makes its own; none when that fails (the request that
// would have used it connects itself and gets the failure's own answer).
struct Prepared {
    std::optional<TlsStream> stream;
    bool cert_changed = false;
};

asio::awaitable<Prepared> connect_ahead(std::shared_ptr<const RelayState> state) {
    auto connected = co_await connect_now(*state);
    if (!connected)
        co_return Prepared{std::nullopt, connected.error().kind == ConnectError::Kind::CertChanged};
    co_return Prepared{std::move(connected).value(), false};
}

}  // namespace

WarmSet::WarmSet(asio::any_io_executor loop, std::shared_ptr<const RelayState> state,
                 std::size_t share)
    : loop_(std::move(loop)), state_(std::move(state)), share_(share), timer_(loop_) {}

std::optional<TlsStream> WarmSet::take() {
    const auto now = Clock::now();
    last_request_ = now;
    failed_ = false;
    ++in_flight_;
    const auto second =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    Second& slot = peaks_[static_cast<std::size_t>(second) % peaks_.size()];
    if (slot.second != second) slot = {second, 0};
    slot.peak = std::max(slot.peak, in_flight_);
    std::optional<TlsStream> found;
    for (auto* from : {&ready_, &retiring_}) {
        while (!found && !from->empty()) {
            Ready oldest = std::move(from->front());
            from->pop_front();
            if (oldest.stream.quiet()) found = std::move(oldest.stream);
            // Otherwise it closes here.
        }
    }
    replenish();
    arm();
    return found;
}

void WarmSet::request_ended() {
    if (in_flight_ > 0) --in_flight_;
}

void WarmSet::stop() {
    asio::post(loop_, [self = shared_from_this()] { self->stop_here(); });
}

void WarmSet::forget() {
    asio::post(loop_, [self = shared_from_this()] {
        self->ready_.clear();
        self->retiring_.clear();
        self->arm();
    });
}

std::size_t WarmSet::demand(Clock::time_point now) const {
    const auto second =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto window =
        std::clamp<std::int64_t>(state_->tuning.warm.demand_window.count(), 1, peaks_.size() - 1);
    std::size_t peak = in_flight_;
    for (const Second& s : peaks_)
        if (s.second > second - window) peak = std::max(peak, s.peak);
    return peak;
}

bool WarmSet::active(Clock::time_point now) const {
    return !stopped_ && now - last_request_ < state_->tuning.warm.keep_for;
}

void WarmSet::replenish() {
    const auto now = Clock::now();
    if (failed_ || !active(now)) return;
    const std::size_t want =
        std::min(std::max(2 * demand(now), state_->tuning.warm.at_least), share_);
    while (ready_.size() + preparing_.size() < want) prepare();
}

void WarmSet::prepare() {
    auto& cancel = preparing_.emplace_back();
    const auto entry = std::prev(preparing_.end());
    // Stopping the relay abandons the attempt, which closes whatever it has opened.
    auto done = [self = shared_from_this(), entry](std::exception_ptr, Prepared result) {
        self->preparing_.erase(entry);
        self->prepared(std::move(result.stream), result.cert_changed);
    };
    asio::co_spawn(loop_, connect_ahead(state_),
                   asio::bind_cancellation_slot(cancel.slot(), std::move(done)));
}

void WarmSet::prepared(std::optional<TlsStream> stream, bool cert_changed) {
    if (stopped_) return;
    // A server that is down or no longer has the pinned certificate is not asked again and again:
    // the next request, which connects itself, tells the user.
    if (!stream) {
        failed_ = true;
        // New connections meet another certificate: those made before it changed, on every loop,
        // would only hide that from the user for a few more requests.
        if (cert_changed && on_cert_changed) on_cert_changed();
        return;
    }
    const auto now = Clock::now();
    if (!active(now)) return;
    ready_.push_back({std::move(*stream), now});
    if (!retiring_.empty()) retiring_.pop_front();  // replaced
    arm();
}

Clock::duration WarmSet::retired_after() const {
    return state_->tuning.warm.ready_for + state_->tuning.warm.ready_for / 2;
}

// One wait, armed only while something is held: for the oldest ready connection to be replaced,
// for a replaced one to be let go even without its replacement, or for the end of the time
// connections are kept. An idle relay has no timer at all.
void WarmSet::arm() {
    if (stopped_ || (ready_.empty() && retiring_.empty())) {
        timer_.expires_at(
            Clock::time_point::max());  // no wait left, and no moment mistaken for one
        return;
    }
    auto at = last_request_ + state_->tuning.warm.keep_for;
    if (!ready_.empty()) at = std::min(at, ready_.front().since + state_->tuning.warm.ready_for);
    if (!retiring_.empty()) at = std::min(at, retiring_.front().since + retired_after());
    if (timer_.expiry() == at) return;  // already waiting for that moment
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->expired();
    });
}

void WarmSet::expired() {
    const auto now = Clock::now();
    if (!active(now)) {
        ready_.clear();
        retiring_.clear();
        return;
    }
    while (!retiring_.empty() && now - retiring_.front().since >= retired_after())
        retiring_.pop_front();
    while (!ready_.empty() && now - ready_.front().since >= state_->tuning.warm.ready_for) {
        retiring_.push_back(std::move(ready_.front()));
        ready_.pop_front();
    }
    replenish();
    arm();
}

void WarmSet::stop_here() {
    stopped_ = true;
    ready_.clear();
    retiring_.clear();
    for (auto& cancel : preparing_) cancel.emit(asio::cancellation_type::terminal);
    timer_.expires_at(Clock::time_point::max());
}

}  // namespace qor::relay
