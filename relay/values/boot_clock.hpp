#pragma once
// Time that goes on while the machine sleeps. Asio's steady clock stops during a suspend, so a
// connection made just before one would still look fresh hours later; ages of connections are
// counted on this clock instead.

#include <chrono>
#include <cstdint>
#include <ctime>

namespace qor::relay {

struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

}  // namespace qor::relay
