/*
 * Words a page's notifications and rations them over a sliding minute: take first drops the times
 * that are a minute old or more, then either records a new one or counts a refusal.
 */
#include "src/page_notifications.hpp"

#include <glib.h>

namespace qor::app {

std::string held_back_text(std::size_t n, std::string_view server) {
    const std::string of = std::string(" de ") + std::string(server);
    if (n == 1) return "1 autre notification" + of;
    return std::to_string(n) + " autres notifications" + of;
}

PageNotice page_notice(std::string_view server, std::string_view title, std::string_view text) {
    std::string body;
    for (const std::string_view line : {title, text}) {
        if (line.empty()) continue;
        g_autofree gchar* escaped =
            g_markup_escape_text(line.data(), static_cast<gssize>(line.size()));
        if (!body.empty()) body += '\n';
        body += escaped;
    }
    return {std::string(server), std::move(body)};
}

NotificationBudget::~NotificationBudget() {
    if (count_source != 0) g_source_remove(count_source);
}

bool NotificationBudget::take(Clock::time_point now) {
    while (!shown_.empty() && now - shown_.front() >= std::chrono::minutes(1)) shown_.pop_front();
    // With five shown at 0, 10, 20, 30 and 40 s, one at 50 s is refused; one at 60 s passes, since
    // the first has just left the minute.
    if (shown_.size() >= PAGE_NOTIFICATIONS_PER_MINUTE) {
        ++held_back_;
        return false;
    }
    shown_.push_back(now);
    held_back_ = 0;
    return true;
}

}  // namespace qor::app
