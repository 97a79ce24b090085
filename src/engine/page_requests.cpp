#include "src/engine/page_requests.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "relay/values/server_address.hpp"
#include "src/engine/webkit_quirks.hpp"

namespace qor::app {

namespace {

constexpr const char* ROUTE_KEY = "qor-page-route";
constexpr const char* ROUTE_MESSAGE = "route";

// A view waiting for the refusal before its first load.
struct Waiting {
    GWeakRef view;
    std::function<void(WebKitWebView*)> load;
};

// Held by the server's context (its data under ROUTE_KEY) and freed with it.
struct PageRoute {
    relay::ServerAddress server;
    std::uint16_t relay_port = 0;
    std::vector<relay::LoginSite> login_sites;
    bool extension_found = false;
    WebKitUserContentFilter* refusal = nullptr;  // owned, once compiled
    bool refusal_failed = false;
    // The newest compilation asked for: an older one that ends later is dropped.
    unsigned compilation = 0;
    std::vector<std::unique_ptr<Waiting>> waiting;
    // The content managers of the views given `refusal`, which a new one replaces in each.
    std::vector<std::unique_ptr<GWeakRef>> kept;

    ~PageRoute() {
        if (refusal) webkit_user_content_filter_unref(refusal);
        for (auto& w : waiting) g_weak_ref_clear(&w->view);
        for (auto& k : kept) g_weak_ref_clear(k.get());
    }
};

PageRoute* route_of(WebKitWebContext* context) {
    return static_cast<PageRoute*>(g_object_get_data(G_OBJECT(context), ROUTE_KEY));
}

// What the extension reads: "(sqqas)", the server's host and port, the relay's port and the login
// sites as written.
GVariant* route_message(const PageRoute& route) {
    GVariantBuilder sites;
    g_variant_builder_init(&sites, G_VARIANT_TYPE_STRING_ARRAY);
    for (const relay::LoginSite& site : route.login_sites)
        g_variant_builder_add(&sites, "s", relay::login_site_text(site).c_str());
    return g_variant_new("(sqqas)", route.server.host.c_str(), route.server.port, route.relay_port,
                         &sites);
}

void send_route(WebKitWebContext* context, const PageRoute& route) {
    webkit_web_context_send_message_to_all_extensions(
        context, webkit_user_message_new(ROUTE_MESSAGE, route_message(route)));
}

void on_initialize_web_extensions(WebKitWebContext* context, gpointer data) {
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, route_message(*static_cast<PageRoute*>(data)));
}

void keep(PageRoute& route, WebKitWebView* view) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_add_filter(manager, route.refusal);
    auto& kept = route.kept.emplace_back(std::make_unique<GWeakRef>());
    g_weak_ref_init(kept.get(), manager);
    keep_requests_in_pages(webkit_web_view_get_settings(view));
}

// The views that have the old refusal get the new one instead; those gone are forgotten.
void replace_refusal(PageRoute& route, WebKitUserContentFilter* refusal) {
    std::vector<std::unique_ptr<GWeakRef>> alive;
    for (auto& kept : route.kept) {
        g_autoptr(GObject) manager = G_OBJECT(g_weak_ref_get(kept.get()));
        if (!manager) {
            g_weak_ref_clear(kept.get());
            continue;
        }
        webkit_user_content_manager_remove_filter(WEBKIT_USER_CONTENT_MANAGER(manager),
                                                  route.refusal);
        webkit_user_content_manager_add_filter(WEBKIT_USER_CONTENT_MANAGER(manager), refusal);
        alive.push_back(std::move(kept));
    }
    route.kept = std::move(alive);
    webkit_user_content_filter_unref(route.refusal);
    route.refusal = refusal;
}

// A compilation under way: the context is held until the engine has compiled the rules.
struct Compiling {
    WebKitWebContext* context;  // owned reference
    unsigned compilation;
};

void on_refusal_compiled(GObject* store, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Compiling> compiling(static_cast<Compiling*>(data));
    g_autoptr(WebKitWebContext) context = compiling->context;
    g_autoptr(GError) error = nullptr;
    WebKitUserContentFilter* refusal = webkit_user_content_filter_store_save_finish(
        WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    g_object_unref(store);
    PageRoute* route = route_of(context);
    if (!route || compiling->compilation != route->compilation) {
        if (refusal) webkit_user_content_filter_unref(refusal);
        return;
    }
    if (route->refusal) {
        // The views keep the refusal they have when the new one cannot be made.
        if (refusal) replace_refusal(*route, refusal);
        return;
    }
    // Without it the pages would reach the server's origin by their WebSockets: they stay
    // unloaded.
    route->refusal = refusal;
    route->refusal_failed = !refusal;
    for (auto& w : std::exchange(route->waiting, {})) {
        auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&w->view));
        g_weak_ref_clear(&w->view);
        if (!view) continue;
        if (refusal) {
            keep(*route, view);
            w->load(view);
        }
        g_object_unref(view);
    }
}

void compile_refusal(WebKitWebContext* context, PageRoute& route) {
    // Without the extension, which would have sent the pages' requests to the relay, they are
    // refused rather than let through to the server.
    const std::string rules =
        refusal_rules(route.server, !route.extension_found, route.login_sites);
    g_autofree gchar* id = g_compute_checksum_for_string(G_CHECKSUM_SHA256, rules.c_str(), -1);
    // Compiled rules are written where the session keeps what it drops at its end.
    const auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "qor-app" / "filters";
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
    g_autoptr(GBytes) source = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(
        store, id, source, nullptr, on_refusal_compiled,
        new Compiling{WEBKIT_WEB_CONTEXT(g_object_ref(context)), ++route.compilation});
}

}  // namespace

std::filesystem::path installed_page_extension_dir() {
    g_autofree gchar* program = g_file_read_link("/proc/self/exe", nullptr);
    if (!program) return {};
    return std::filesystem::path(program).parent_path().parent_path() / "lib" / "qor-app";
}

void keep_pages_on_relay(WebKitWebContext* context, const std::string& canonical_address,
                         const std::filesystem::path& dir,
                         std::vector<relay::LoginSite> login_sites) {
    const auto server = relay::ServerAddress::parse(canonical_address);
    if (!server) return;
    auto* route = new PageRoute{
        .server = server.value(),
        .login_sites = std::move(login_sites),
        .extension_found = std::filesystem::is_regular_file(dir / PAGE_EXTENSION_FILE),
        .waiting = {},
        .kept = {}};
    g_object_set_data_full(G_OBJECT(context), ROUTE_KEY, route,
                           [](gpointer data) { delete static_cast<PageRoute*>(data); });
    webkit_web_context_set_web_extensions_directory(context, dir.c_str());
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions),
                     route);
    compile_refusal(context, *route);
}

void route_pages(WebKitWebContext* context, std::uint16_t relay_port) {
    PageRoute* route = route_of(context);
    if (!route || route->relay_port == relay_port) return;
    route->relay_port = relay_port;
    send_route(context, *route);
}

void route_login_sites(WebKitWebContext* context, std::vector<relay::LoginSite> login_sites) {
    PageRoute* route = route_of(context);
    if (!route || route->login_sites == login_sites) return;
    route->login_sites = std::move(login_sites);
    send_route(context, *route);
    compile_refusal(context, *route);
}

const std::vector<relay::LoginSite>& login_sites_of(WebKitWebContext* context) {
    static const std::vector<relay::LoginSite> none;
    const PageRoute* route = route_of(context);
    return route ? route->login_sites : none;
}

std::uint16_t relay_port_for(const AppState& state, const std::string& canonical_address) {
    return state.running_relay.read([&](const auto& relay) -> std::uint16_t {
        return relay && relay->state().target.url() == canonical_address ? relay->port() : 0;
    });
}

void when_kept_on_relay(WebKitWebView* view, std::function<void(WebKitWebView*)> load) {
    PageRoute* route = route_of(webkit_web_view_get_context(view));
    if (!route) {
        load(view);
        return;
    }
    if (route->refusal) {
        keep(*route, view);
        load(view);
        return;
    }
    if (route->refusal_failed) return;
    auto& waiting = route->waiting.emplace_back(std::make_unique<Waiting>());
    g_weak_ref_init(&waiting->view, view);
    waiting->load = std::move(load);
}

bool keep_on_relay_now(WebKitWebView* view) {
    PageRoute* route = route_of(webkit_web_view_get_context(view));
    if (!route) return true;
    if (!route->refusal) return false;
    keep(*route, view);
    return true;
}

}  // namespace qor::app
