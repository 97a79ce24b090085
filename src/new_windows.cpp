#include "src/new_windows.hpp"

#include <optional>
#include <string>

#include "src/app_window.hpp"

namespace qor::app {

namespace {

struct Origin {
    std::string scheme;
    std::string host;
    int port;  // -1 for the scheme's default
    bool operator==(const Origin&) const = default;
};

std::string lower(const char* text) {
    g_autofree gchar* down = g_ascii_strdown(text, -1);
    return down;
}

std::optional<Origin> origin_of(std::string_view uri) {
    g_autoptr(GUri) parsed =
        g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
    if (!parsed || !g_uri_get_host(parsed)) return std::nullopt;
    return Origin{lower(g_uri_get_scheme(parsed)), lower(g_uri_get_host(parsed)),
                  g_uri_get_port(parsed)};
}

std::string running_relay_url(const AppState& state) {
    return state.running_relay.read(
        [](const auto& relay) { return relay ? relay->url() : std::string(); });
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
    const auto first = origin_of(a);
    return first && first == origin_of(b);
}

NewWindowTarget new_window_target(std::string_view requested, std::string_view opener,
                                  std::string_view relay_url) {
    const auto relay = relay_url.empty() ? std::nullopt : origin_of(relay_url);
    if (requested.empty() || requested == "about:blank")
        return relay && origin_of(opener) == relay ? NewWindowTarget::app
                                                   : NewWindowTarget::nowhere;
    const auto target = origin_of(requested);
    if (!target) return NewWindowTarget::nowhere;
    if (target == relay) return NewWindowTarget::app;
    if (target->scheme == "http" || target->scheme == "https") return NewWindowTarget::browser;
    return NewWindowTarget::nowhere;
}

GtkWidget* create_requested_window(AppWindow& from, WebKitNavigationAction* action) {
    const gchar* requested =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const gchar* opener = webkit_web_view_get_uri(from.view);
    const std::string relay_url = running_relay_url(from.shell.state);
    switch (new_window_target(requested ? requested : "", opener ? opener : "", relay_url)) {
        case NewWindowTarget::app: {
            // The same web process and session as the opener, so the same cookies; and no command
            // bridge, which only the settings page has.
            g_autoptr(WebKitUserContentManager) manager = webkit_user_content_manager_new();
            auto* view =
                WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", from.view,
                                             "user-content-manager", manager, nullptr));
            return GTK_WIDGET(create_app_window(from.shell, view).view);
        }
        case NewWindowTarget::browser:
            if (from.shell.open_in_browser)
                from.shell.open_in_browser(GTK_WINDOW(from.window), requested);
            return nullptr;
        case NewWindowTarget::nowhere:
            return nullptr;
    }
    return nullptr;
}

void show_in_browser(GtkWindow* parent, const char* uri) {
    gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, nullptr);
}

}  // namespace qor::app
