#include "src/cert_verdicts.hpp"

#include <cstdint>

#include "src/app_scheme.hpp"
#include "src/app_window.hpp"
#include "src/cert_bar.hpp"

namespace qor::app {

namespace {

struct Verdict {
    Shell* shell;
    std::uint64_t relay;
};

gboolean deliver_verdict(gpointer data) {
    auto* verdict = static_cast<Verdict*>(data);
    if (verdict->shell->verdict_relay.load() == verdict->relay) show_cert_bars(*verdict->shell);
    return G_SOURCE_REMOVE;
}

void free_verdict(gpointer data) {
    delete static_cast<Verdict*>(data);
}

}  // namespace

void show_cert_bars(Shell& shell) {
    for (AppWindow* w : shell.windows) {
        const gchar* uri = webkit_web_view_get_uri(w->view);
        if (uri && !is_app_uri(uri)) show_cert_bar(w->cert_bar);
    }
}

std::function<void()> verdict_callback_of_new_relay(Shell& shell) {
    const std::uint64_t relay = ++shell.verdict_relay;
    return [&shell, relay] {
        // A relay already replaced does not even reach the main loop.
        if (shell.verdict_relay.load() != relay) return;
        // Freed with the source, whether or not it runs.
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deliver_verdict, new Verdict{&shell, relay},
                        free_verdict);
    };
}

}  // namespace qor::app
