#pragma once
// What a server's pages may say through the desktop's notifications, so that none passes for the
// application's own nor floods the desktop: each names its server first, its text goes as plain
// text, and one server's pages show at most PAGE_NOTIFICATIONS_PER_MINUTE in a minute, the
// others counted into one notification that says how many. Main thread only.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace qor::app {

inline constexpr std::size_t PAGE_NOTIFICATIONS_PER_MINUTE = 5;

// "1 autre notification de {server}", "{n} autres notifications de {server}".
std::string held_back_text(std::size_t n, std::string_view server);

// A page's notification as the desktop gets it: the server's address as its title, then the
// page's title and text as its body, one line each (either left out when empty), with markup
// escaped, so that a notification server that reads markup shows it as it was written.
struct PageNotice {
    std::string summary;
    std::string body;
};
PageNotice page_notice(std::string_view server, std::string_view title, std::string_view text);

// One server's notifications over the last minute.
class NotificationBudget {
public:
    using Clock = std::chrono::steady_clock;
    NotificationBudget() = default;
    NotificationBudget(const NotificationBudget&) = delete;
    NotificationBudget& operator=(const NotificationBudget&) = delete;
    ~NotificationBudget();

    // True when one more may be shown at `now`; otherwise it is held back, and counted until the
    // next one shown.
    bool take(Clock::time_point now);
    std::size_t held_back() const { return held_back_; }
    // The main loop's source that sends their count (0: none due), removed with the budget.
    unsigned count_source = 0;

private:
    std::deque<Clock::time_point> shown_;  // within the last minute, oldest first
    std::size_t held_back_ = 0;
};

}  // namespace qor::app
