#pragma once
// What a server's pages may say through the desktop's notifications, so that none passes for the
// application's own nor floods the desktop: each names its server first, its text goes as plain
// text, and one server's pages show at most PAGE_NOTIFICATIONS_PER_MINUTE in a minute, the
// others counted into one notification that says how many. Main thread only.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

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

// Every server's budget, by canonical address, for as long as the application runs.
using NotificationBudgets = std::map<std::string, NotificationBudget>;

// A page of `server`, in `window`, asks to notify `title` and `text` as the desktop notification
// `id` (desktop_notifications.hpp): sent as page_notice says within the server's budget
// (`activated` runs if the user activates it), else held back and counted into one notification,
// sent a second after the first held back and replaced by each later count, so that a page that
// asks without end sends the desktop one a second at most.
void notify_for_page(NotificationBudgets& budgets, GtkWidget* window, const std::string& server,
                     const std::string& id, std::string_view title, std::string_view text,
                     std::function<void()> activated);

}  // namespace qor::app
