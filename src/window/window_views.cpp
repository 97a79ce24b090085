#include "src/window/window_views.hpp"

#include <functional>
#include <optional>
#include <vector>

#include "src/desktop/main_loop.hpp"
#include "src/engine/app_scheme.hpp"
#include "src/engine/bridge.hpp"
#include "src/engine/page_requests.hpp"
#include "src/window/app_window.hpp"

namespace qor::app {

namespace {

AppWindow* main_window_of(Shell& shell) {
    for (AppWindow* w : shell.windows)
        if (w->window == shell.window) return w;
    return nullptr;
}

// Every window but the main one whose view is of `context` (or of any other context than it).
// Their pages end at once, not through their unload handlers, which could still send a request
// (a beacon) to whichever relay then listens at their origin.
void close_windows(Shell& shell, WebKitWebContext* context, bool of_context) {
    std::vector<AppWindow*> closing;
    for (AppWindow* w : shell.windows) {
        if (w->window == shell.window) continue;
        if ((webkit_web_view_get_context(w->view) == context) == of_context) closing.push_back(w);
    }
    for (AppWindow* w : closing) webkit_web_view_terminate_web_process(w->view);
    for (AppWindow* w : closing) gtk_widget_destroy(w->window);
}

}  // namespace

std::string settings_url(std::string_view home_url) {
    std::string_view fragment;
    if (auto hash = home_url.find('#'); hash != std::string_view::npos) {
        fragment = home_url.substr(hash);
        home_url = home_url.substr(0, hash);
    }
    if (auto query = home_url.find('?'); query != std::string_view::npos) {
        home_url = home_url.substr(0, query);
    }
    std::string url(home_url);
    url += "?settings=1";
    url += fragment;
    return url;
}

WebKitWebView* create_settings_view(Shell& shell) {
    CommandEnv* env = &shell.env;
    g_autoptr(WebKitUserContentManager) manager = create_bridge_content_manager(
        [env](const std::string& name, const std::string& args, CommandDone done) {
            invoke_command(*env, name, args, std::move(done));
        });
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.contexts.settings(),
                                     "user-content-manager", manager, nullptr));
    bind_bridge_view(manager, view);
    return view;
}

void show_server_page_soon(Shell& shell, const std::string& server, const std::string& url) {
    // The settings view goes, which it may not from its own handler.
    post_to_main_loop([&shell, server, url] { show_server_page(shell, server, url); });
}

void show_server_page(Shell& shell, const std::string& server, const std::string& url) {
    AppWindow* main = main_window_of(shell);
    if (!main) return;
    WebKitWebContext* context = shell.contexts.server(server);
    // They would share the new server's relay, and perhaps its origin, with another's data.
    close_windows(shell, context, false);
    route_pages(context, relay_port_for(shell.state, server));
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    show_view(*main, view);
    when_kept_on_relay(view,
                       [url](WebKitWebView* kept) { webkit_web_view_load_uri(kept, url.c_str()); });
}

void show_settings_page(Shell& shell, const std::string& url) {
    AppWindow* main = main_window_of(shell);
    if (!main) return;
    if (webkit_web_view_get_context(main->view) != shell.contexts.settings())
        show_view(*main, create_settings_view(shell));
    webkit_web_view_load_uri(main->view, url.c_str());
}

void leave_other_servers(Shell& shell, const std::string& server) {
    close_windows(shell, shell.contexts.server(server), false);
}

void leave_other_servers_soon(Shell& shell, const std::string& server, std::function<void()> done) {
    // `done` is dropped unrun only when the main loop is gone.
    post_to_main_loop([&shell, server, done = std::move(done)] {
        leave_other_servers(shell, server);
        done();
    });
}

void admit_windows_soon(Shell& shell, const std::string& server, const std::string& secret,
                        std::function<void()> done) {
    post_to_main_loop([&shell, server, secret, done = std::move(done)]() mutable {
        shell.contexts.admit(server, secret, std::move(done));
    });
}

void forget_server_pages(Shell& shell, const std::string& server) {
    if (WebKitWebContext* context = shell.contexts.existing(server)) {
        close_windows(shell, context, true);
        AppWindow* main = main_window_of(shell);
        if (main && webkit_web_view_get_context(main->view) == context)
            show_settings_page(shell, settings_url(shell.state.home_url.get().value_or(START_URL)));
    }
    shell.contexts.forget(server);
    shell.zoom.forget(server);
}

}  // namespace qor::app
