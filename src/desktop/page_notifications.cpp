/*
 * Rations notifications per server: a request either takes a place in its server's budget and is
 * sent, or is counted as held back. The first one held back starts a one-second timer, and those
 * that follow before it fires share its single notification, since the count is read on firing.
 * The timer points at the budgets map, which must therefore stay in place; destroying a budget
 * removes its pending timer.
 */
#include "src/desktop/page_notifications.hpp"

#include <utility>

#include <glib.h>

#include "src/desktop/desktop_notifications.hpp"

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
        // The length is passed because a string_view need not end in a null byte.
        g_autofree gchar* escaped =
            g_markup_escape_text(line.data(), static_cast<gssize>(line.size()));
        if (!body.empty()) body += '\n';
        body += escaped;
    }
    return {std::string(server), std::move(body)};
}

namespace {

// The count of a server's notifications held back, on its way.
struct HeldBack {
    NotificationBudgets* budgets;
    std::string server;
    GtkWidget* window;  // weak: null once it is destroyed
};

gboolean send_held_back(gpointer data) {
    auto* held = static_cast<HeldBack*>(data);
    NotificationBudget& budget = (*held->budgets)[held->server];
    // Cleared because this source ends on return: the next notification held back can then start a
    // new timer, and the destructor won't remove a source that is gone.
    budget.count_source = 0;
    // The count is back to 0 if a notification was shown since the timer started, and then there
    // is nothing to report.
    if (held->window && budget.held_back() > 0)
        notify_desktop(held->window, "held-back " + held->server,
                       held_back_text(budget.held_back(), held->server), {});
    return G_SOURCE_REMOVE;
}

void free_held_back(gpointer data) {
    auto* held = static_cast<HeldBack*>(data);
    // The weak pointer is the address of a field in this struct, so it must be unregistered before
    // the delete, or the window's destruction would write to freed memory.
    if (held->window)
        g_object_remove_weak_pointer(G_OBJECT(held->window),
                                     reinterpret_cast<gpointer*>(&held->window));
    delete held;
}

void count_held_back(NotificationBudgets& budgets, const std::string& server, GtkWidget* window) {
    NotificationBudget& budget = budgets[server];
    if (budget.count_source != 0) return;
    auto* held = new HeldBack{&budgets, server, window};
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&held->window));
    budget.count_source =
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 1, send_held_back, held, free_held_back);
}

}  // namespace

void notify_for_page(NotificationBudgets& budgets, GtkWidget* window, const std::string& server,
                     const std::string& id, std::string_view title, std::string_view text,
                     std::function<void()> activated) {
    if (!budgets[server].take(std::chrono::steady_clock::now())) {
        count_held_back(budgets, server, window);
        return;
    }
    const PageNotice notice = page_notice(server, title, text);
    notify_desktop(window, id, notice.summary, notice.body, std::move(activated));
}

NotificationBudget::~NotificationBudget() {
    if (count_source != 0) g_source_remove(count_source);
}

bool NotificationBudget::take(Clock::time_point now) {
    while (!shown_.empty() && now - shown_.front() >= std::chrono::minutes(1)) shown_.pop_front();
    // With five shown at 0, 1, 2, 3 and 4 s, a request at 10 s is held back; at 60 s the first has
    // expired and one more fits.
    if (shown_.size() >= PAGE_NOTIFICATIONS_PER_MINUTE) {
        ++held_back_;
        return false;
    }
    shown_.push_back(now);
    held_back_ = 0;
    return true;
}

}  // namespace qor::app
