#include "relay/supply/warm_connections.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "relay/supply/pinned_connection.hpp"

namespace qor::relay {

namespace asio = boost::asio;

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

bool CheckGate::begin(BootClock::time_point now) {
    std::lock_guard lock(mutex_);
    if (running_ || (ended_ && now - *ended_ < GAP)) return false;
    running_ = true;
    return true;
}

bool CheckGate::begin_planned() {
    std::lock_guard lock(mutex_);
    planned_ = false;
    if (running_) return false;
    running_ = true;
    return true;
}

void CheckGate::drop_plan() {
    std::lock_guard lock(mutex_);
    planned_ = false;
}

CheckGate::Outcome CheckGate::end(BootClock::time_point began, BootClock::time_point now,
                                  Found found, bool pages_open, const WarmPolicy& policy) {
    std::lock_guard lock(mutex_);
    running_ = false;
    ended_ = now;
    Outcome outcome;
    if (found != Found::unreachable) {
        outcome.server_back = lost_ && found == Found::pinned;
        lost_ = false;
        step_ = 0;
        return outcome;
    }
    lost_ = true;
    if (planned_ || !pages_open) return outcome;
    const auto& waits = policy.check_again_after;
    const BootClock::duration wait = waits[std::min(step_, waits.size() - 1)];
    ++step_;
    planned_ = true;
    outcome.again = std::max(wait - (now - began), BootClock::duration::zero());
    return outcome;
}

WarmSet::WarmSet(asio::any_io_executor loop, std::shared_ptr<const RelayState> state,
                 std::size_t share, std::shared_ptr<CheckGate> gate)
    : loop_(std::move(loop)),
      state_(std::move(state)),
      share_(share),
      gate_(std::move(gate)),
      timer_(loop_),
      check_timer_(loop_) {}

WarmSet::Clock::time_point WarmSet::now() const {
    return state_->tuning.warm.clock();
}

void WarmSet::note_demand(Clock::time_point at, std::size_t peak) {
    const auto second =
        std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    Second& slot = peaks_[static_cast<std::size_t>(second) % peaks_.size()];
    if (slot.second != second) slot = {second, 0};
    slot.peak = std::max(slot.peak, peak);
}

std::optional<TlsStream> WarmSet::take() {
    const auto at = now();
    // What the timer would have let go meanwhile goes first: it does not run while the machine
    // sleeps.
    sweep(at);
    last_request_ = at;
    failed_ = false;
    ++in_flight_;
    note_demand(at, in_flight_);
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

void WarmSet::prepare_ahead() {
    if (stopped_) return;
    const auto at = now();
    sweep(at);
    if (!ready_.empty() || (active(at) && !preparing_.empty())) return;
    last_request_ = at;
    failed_ = false;
    note_demand(at, last_demand_);
    replenish();
    arm();
}

void WarmSet::stop() {
    asio::post(loop_, [self = shared_from_this()] { self->stop_here(); });
}

void WarmSet::forget() {
    asio::post(loop_, [self = shared_from_this()] {
        self->ready_.clear();
        self->retiring_.clear();
        for (auto& cancel : self->preparing_) cancel.emit(asio::cancellation_type::terminal);
        self->arm();
    });
}

std::size_t WarmSet::demand(Clock::time_point at) const {
    const auto second =
        std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    const auto window =
        std::clamp<std::int64_t>(state_->tuning.warm.demand_window.count(), 1, peaks_.size() - 1);
    std::size_t peak = in_flight_;
    for (const Second& s : peaks_)
        if (s.second > second - window) peak = std::max(peak, s.peak);
    return peak;
}

bool WarmSet::active(Clock::time_point at) const {
    return !stopped_ && at - last_request_ < state_->tuning.warm.keep_for;
}

void WarmSet::replenish() {
    const auto at = now();
    if (failed_ || !active(at)) return;
    const std::size_t want =
        std::min(std::max(2 * demand(at), state_->tuning.warm.at_least), share_);
    while (ready_.size() + preparing_.size() < want) prepare();
}

void WarmSet::check_certificate() {
    if (stopped_ || !gate_->begin(now())) return;
    prepare(true);
}

void WarmSet::prepare(bool check) {
    auto& cancel = preparing_.emplace_back();
    const auto entry = std::prev(preparing_.end());
    // Stopping the relay abandons the attempt, which closes whatever it has opened.
    auto done = [self = shared_from_this(), entry, check, began = now()](std::exception_ptr,
                                                                         Prepared result) {
        self->preparing_.erase(entry);
        if (check) {
            using Found = CheckGate::Found;
            self->checked(began, result.stream         ? Found::pinned
                                 : result.cert_changed ? Found::changed
                                                       : Found::unreachable);
        }
        self->prepared(std::move(result.stream), result.cert_changed);
    };
    asio::co_spawn(loop_, connect_ahead(state_),
                   asio::bind_cancellation_slot(cancel.slot(), std::move(done)));
}

// A server restarting (another certificate, a new address) may be away for a moment: one found
// unreachable is looked at again on a plan, as no request may come to show what it is when it is
// back.
void WarmSet::checked(Clock::time_point began, CheckGate::Found found) {
    const RelayCallbacks& told = state_->callbacks;
    const bool pages_open = told.pages_open && told.pages_open();
    const CheckGate::Outcome outcome =
        gate_->end(began, now(), found, pages_open, state_->tuning.warm);
    if (stopped_) {
        if (outcome.again) gate_->drop_plan();
        return;
    }
    if (found == CheckGate::Found::changed && told.on_cert_changed) told.on_cert_changed();
    if (outcome.server_back && told.on_server_back) told.on_server_back();
    if (outcome.again) plan_check(*outcome.again);
}

void WarmSet::plan_check(Clock::duration after) {
    check_timer_.expires_after(after);
    check_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->stopped_)
            self->gate_->drop_plan();
        else
            self->planned_check();
    });
}

void WarmSet::planned_check() {
    if (gate_->begin_planned()) prepare(true);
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
    const auto at = now();
    if (!active(at)) return;
    ready_.push_back({std::move(*stream), at});
    if (!retiring_.empty()) retiring_.pop_front();  // replaced
    arm();
}

WarmSet::Clock::duration WarmSet::retired_after() const {
    return state_->tuning.warm.ready_for + state_->tuning.warm.ready_for / 2;
}

// One wait, armed only while something is held: for the oldest ready connection to be replaced,
// for a replaced one to be let go even without its replacement, or for the end of the time
// connections are kept. An idle relay has no timer at all. The moment is on the boot clock, the
// wait on the loop's own; take() catches up with what a suspend kept the wait from seeing.
void WarmSet::arm() {
    if (stopped_ || (ready_.empty() && retiring_.empty())) {
        armed_for_ = Clock::time_point::max();
        timer_.cancel();
        return;
    }
    auto at = last_request_ + state_->tuning.warm.keep_for;
    if (!ready_.empty()) at = std::min(at, ready_.front().since + state_->tuning.warm.ready_for);
    if (!retiring_.empty()) at = std::min(at, retiring_.front().since + retired_after());
    if (armed_for_ == at) return;  // already waiting for that moment
    armed_for_ = at;
    timer_.expires_after(std::max(at - now(), Clock::duration::zero()));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->expired();
    });
}

void WarmSet::sweep(Clock::time_point at) {
    if (!active(at)) {
        if (!ready_.empty() || !retiring_.empty()) last_demand_ = demand(last_request_);
        ready_.clear();
        retiring_.clear();
        return;
    }
    while (!retiring_.empty() && at - retiring_.front().since >= retired_after())
        retiring_.pop_front();
    while (!ready_.empty() && at - ready_.front().since >= state_->tuning.warm.ready_for) {
        retiring_.push_back(std::move(ready_.front()));
        ready_.pop_front();
    }
}

void WarmSet::expired() {
    armed_for_ = Clock::time_point::max();
    sweep(now());
    replenish();
    arm();
}

void WarmSet::stop_here() {
    stopped_ = true;
    ready_.clear();
    retiring_.clear();
    for (auto& cancel : preparing_) cancel.emit(asio::cancellation_type::terminal);
    armed_for_ = Clock::time_point::max();
    timer_.cancel();
    check_timer_.cancel();
}

}  // namespace qor::relay
