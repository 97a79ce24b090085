/*
 * Turns what a page's process reports into a question in the window's bar or a launch of the
 * desktop's browser, then carries out the user's answer. `take_page_message` leaves the stopped
 * address in `w.asked`, which `open_site_here` and `open_site_in_browser` empty as they read it,
 * so that one question gets one answer. The page shown and the site last clicked are kept on the
 * view itself and go with it. The server and its login sites are looked up through the view's web
 * context.
 */
#include "src/window/login_sites.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/values/login_sites.hpp"
#include "relay/values/server_origin.hpp"
#include "src/core/known_servers.hpp"
#include "src/engine/navigation_rules.hpp"
#include "src/engine/page_requests.hpp"
#include "src/widgets/header_bar.hpp"
#include "src/widgets/login_site_bar.hpp"
#include "src/window/app_window.hpp"

namespace qor::app {

namespace {

// Keys of data attached to the view: each holds a heap string the view owns, freed when the key is
// set again or the view is finalized.
constexpr const char* CLICKED_SITE = "qor-clicked-site";
constexpr const char* SHOWN_PAGE = "qor-shown-page";

// An address without its fragment, which a request does not carry.
std::string without_fragment(std::string_view uri) {
    // Without a '#', find gives npos and substr keeps the whole address; "/a#b" becomes "/a".
    return std::string(uri.substr(0, uri.find('#')));
}

const std::string* server_of_view(Shell& shell, WebKitWebView* view) {
    return shell.contexts.server_of(webkit_web_view_get_context(view));
}

// What the page's process says is checked, as a page may have taken it over: an https address of
// an origin that is neither the server's nor a login site's, asked by a server's page. Anything
// else is dropped.
void ask(AppWindow& w, GVariant* parameters) {
    // The type must be checked first: g_variant_get requires a value that matches its format
    // string.
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssb)"))) return;
    const gchar* uri = nullptr;
    const gchar* method = nullptr;
    gboolean redirected = FALSE;
    // "&s" lends pointers into `parameters`, valid only as long as it is; `w.asked` takes copies.
    g_variant_get(parameters, "(&s&sb)", &uri, &method, &redirected);
    const std::string* server = server_of_view(w.shell, w.view);
    if (!server) return;
    const auto own = relay::ServerAddress::parse(*server);
    const auto origin = relay::https_origin_of(uri);
    if (!own || !origin || relay::after_origin(uri, *own) ||
        relay::of_login_site(uri, login_sites_of(webkit_web_view_get_context(w.view))))
        return;
    // A later question replaces one still unanswered, so the bar's buttons act on the last address
    // only.
    w.asked = {uri, method, redirected != FALSE};
    show_login_site_bar(w.login_site_bar,
                        login_site_question(relay::login_site_text(origin->origin), *server));
}

// Acts only if the refused address is the one `note_clicked_site` kept for this view, compared
// without fragments.
void frame_refused(AppWindow& w, GVariant* parameters) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return;
    const auto* clicked =
        static_cast<const std::string*>(g_object_get_data(G_OBJECT(w.view), CLICKED_SITE));
    const gchar* uri = g_variant_get_string(parameters, nullptr);
    if (!clicked || *clicked != without_fragment(uri)) return;
    // Copied before the next line, which frees the string `clicked` points to.
    const std::string refused = *clicked;
    g_object_set_data(G_OBJECT(w.view), CLICKED_SITE, nullptr);
    if (!w.shell.user_action || !w.shell.open_in_browser) return;
    // Uses up the user's action, so the same click cannot also open a window or a second browser
    // page.
    w.shell.user_action = false;
    w.shell.open_in_browser(GTK_WINDOW(w.window), refused.c_str());
}

}  // namespace

bool take_page_message(AppWindow& w, WebKitUserMessage* message) {
    const std::string_view name = webkit_user_message_get_name(message);
    if (name == "login-site-asked")
        ask(w, webkit_user_message_get_parameters(message));
    else if (name == "frame-refused")
        frame_refused(w, webkit_user_message_get_parameters(message));
    else
        return false;
    // Also true for a known name with unusable parameters: the message is dropped, not passed on.
    return true;
}

void note_page_shown(WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    // A view without an address is noted as "", which `shown_page` tells from a view never noted.
    g_object_set_data_full(G_OBJECT(view), SHOWN_PAGE, new std::string(uri ? uri : ""),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
}

std::optional<std::string> shown_page(WebKitWebView* view) {
    const auto* shown =
        static_cast<const std::string*>(g_object_get_data(G_OBJECT(view), SHOWN_PAGE));
    if (!shown) return std::nullopt;
    // Returns a copy, since the next `note_page_shown` frees the string held by the view.
    return *shown;
}

void note_clicked_site(WebKitWebView* view, const char* uri) {
    g_object_set_data_full(G_OBJECT(view), CLICKED_SITE, new std::string(without_fragment(uri)),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
}

void open_site_here(AppWindow& w) {
    const SiteAsked asked = std::exchange(w.asked, {});
    const std::string* server = server_of_view(w.shell, w.view);
    const auto origin = relay::https_origin_of(asked.uri);
    if (!server || !origin) return;
    // For good when the list can be written; for as long as the application runs otherwise.
    (void)add_login_site(w.shell.env.config_dir, *server, relay::login_site_text(origin->origin));
    WebKitWebContext* context = webkit_web_view_get_context(w.view);
    // The context's current list is copied and extended, so the sites already allowed stay in what
    // is routed.
    std::vector<relay::LoginSite> sites = login_sites_of(context);
    sites.push_back(origin->origin);
    // The page's process learns of it before the window's navigation goes there.
    route_login_sites(context, std::move(sites));
    // A POST is not loaded by address, which would lose its body: the page sends its form again.
    // After a redirect it cannot, so the site is remembered but nothing is loaded.
    if (asked.method != "POST") {
        webkit_web_view_load_uri(w.view, asked.uri.c_str());
    } else if (!asked.redirected) {
        webkit_web_view_send_message_to_page(
            w.view,
            webkit_user_message_new("send-form-again", g_variant_new_string(asked.uri.c_str())),
            nullptr, nullptr, nullptr);
    }
}

void open_site_in_browser(AppWindow& w) {
    // Emptied at once: a second call finds an empty address and opens nothing.
    const SiteAsked asked = std::exchange(w.asked, {});
    if (!asked.uri.empty() && w.shell.open_in_browser)
        w.shell.open_in_browser(GTK_WINDOW(w.window), asked.uri.c_str());
}

void show_page_in_header(AppWindow& w) {
    const std::string* server = server_of_view(w.shell, w.view);
    show_server_in_header(w.header, server);
    const gchar* uri = webkit_web_view_get_uri(w.view);
    const std::optional<std::string> site =
        server && uri ? login_site_of(uri, login_sites_of(webkit_web_view_get_context(w.view)))
                      : std::nullopt;
    show_login_site_in_header(w.header, site ? &*site : nullptr);
}

void login_sites_changed(Shell& shell, const std::string& server) {
    // The context comes first, as `show_page_in_header` reads the login sites from it.
    shell.contexts.renew_login_sites(server);
    for (AppWindow* w : shell.windows) show_page_in_header(*w);
}

}  // namespace qor::app
