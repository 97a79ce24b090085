#include "src/window/cert_verdicts.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/http/error_pages.hpp"
#include "src/desktop/main_loop.hpp"
#include "src/engine/navigation_rules.hpp"
#include "src/widgets/cert_bar.hpp"
#include "src/window/app_window.hpp"

namespace qor::app {

namespace {

// Callable from any thread: `show` on the main loop, for the relay `relay` only.
std::function<void()> verdict_of(Shell& shell, std::uint64_t relay, void (*show)(Shell&)) {
    return [&shell, relay, show] {
        // A relay already replaced does not even reach the main loop.
        if (shell.verdict_relay.load() != relay) return;
        post_to_main_loop([&shell, relay, show] {
            if (shell.verdict_relay.load() == relay) show(shell);
        });
    };
}

// A page whose body has been read, if the view still shows it then.
struct Shown {
    WebKitWebView* view;          // owned reference
    WebKitWebResource* resource;  // owned reference: the view's main resource when asked
};

void on_page_read(GObject* resource, GAsyncResult* result, gpointer data) {
    Shown* shown = static_cast<Shown*>(data);
    gsize size = 0;
    g_autofree guchar* body =
        webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(resource), result, &size, nullptr);
    const std::string_view page(reinterpret_cast<const char*>(body), body ? size : 0);
    if (relay::is_unreachable_page(page) &&
        webkit_web_view_get_main_resource(shown->view) == shown->resource)
        webkit_web_view_reload(shown->view);
    g_object_unref(shown->resource);
    g_object_unref(shown->view);
    delete shown;
}

}  // namespace

void show_cert_bars(Shell& shell) {
    for (AppWindow* w : shell.windows)
        if (shows_relay_page(shell.state, w->view)) show_cert_bar(w->cert_bar);
}

void reload_unreachable_pages(Shell& shell) {
    for (AppWindow* w : shell.windows) {
        WebKitWebResource* page = webkit_web_view_get_main_resource(w->view);
        if (!shows_relay_page(shell.state, w->view) || !page || webkit_web_view_is_loading(w->view))
            continue;
        WebKitURIResponse* response = webkit_web_resource_get_response(page);
        if (!response || webkit_uri_response_get_status_code(response) != 502) continue;
        // Its text tells the relay's page from a server's own 502, and from the page of a
        // changed certificate, which stays until the user has seen it.
        webkit_web_resource_get_data(page, nullptr, on_page_read,
                                     new Shown{WEBKIT_WEB_VIEW(g_object_ref(w->view)),
                                               WEBKIT_WEB_RESOURCE(g_object_ref(page))});
    }
}

relay::RelayCallbacks callbacks_of_new_relay(Shell& shell) {
    const std::uint64_t relay = ++shell.verdict_relay;
    return {verdict_of(shell, relay, show_cert_bars),
            verdict_of(shell, relay, reload_unreachable_pages),
            [&shell] { return shell.relay_pages_shown.load(); }};
}

}  // namespace qor::app
