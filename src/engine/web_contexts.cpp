#include "src/engine/web_contexts.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <libsoup/soup.h>

#include "relay/http/cookies.hpp"
#include "src/engine/app_scheme.hpp"
#include "src/engine/downloads.hpp"
#include "src/engine/page_requests.hpp"
#include "src/engine/webkit_quirks.hpp"

namespace qor::app {

namespace {

// Beside the data the engine kept, before each server had its own, under the program's name.
constexpr const char* DATA_FOLDER = "qor-app";
constexpr const char* SERVERS_FOLDER = "servers";

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    handle_download(download);
}

// Before any web process of the context starts.
WebKitWebContext* sandboxed_context(WebKitWebsiteDataManager* manager) {
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    return context;
}

// 0700 for a directory that is one (a link is left alone); nothing when it is not there.
void keep_private(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700)
        ::chmod(dir.c_str(), 0700);
}

// qor-app and qor-app/servers under `base`.
std::filesystem::path servers_under(const gchar* base) {
    return std::filesystem::path(base) / DATA_FOLDER / SERVERS_FOLDER;
}

// Made the user's alone from the first, parents included, before the engine writes into them.
void make_private(const ServerDataDirs& dirs) {
    for (const auto& dir : {dirs.data, dirs.cache}) {
        g_mkdir_with_parents(dir.c_str(), 0700);
        keep_private(dir.parent_path().parent_path());
        keep_private(dir.parent_path());
        keep_private(dir);
    }
}

struct SecretGiven {
    std::function<void()> done;
};

void on_admitted(GObject* manager, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SecretGiven> given(static_cast<SecretGiven*>(data));
    webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(manager), result, nullptr);
    given->done();
}

void remove_dirs(const ServerDataDirs& dirs) {
    std::error_code ignored;
    std::filesystem::remove_all(dirs.data, ignored);
    std::filesystem::remove_all(dirs.cache, ignored);
}

// A forgotten server's context, held until the engine has cleared its data.
struct Clearing {
    std::weak_ptr<WebContexts*> contexts;
    std::string address;
    ServerDataDirs dirs;
    WebKitWebContext* context;  // owned

    ~Clearing() { g_object_unref(context); }
};

void on_cleared(GObject* manager, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Clearing> clearing(static_cast<Clearing*>(data));
    webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
    // What the engine still wrote after the directories went goes too, unless a context for the
    // same server uses them again by now.
    const auto contexts = clearing->contexts.lock();
    if (contexts && !(*contexts)->existing(clearing->address)) remove_dirs(clearing->dirs);
}

}  // namespace

ServerDataDirs server_data_dirs(std::string_view canonical_address) {
    g_autofree gchar* key = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(canonical_address.data()),
        canonical_address.size());
    const std::string cache = user_cache_dir();
    return {servers_under(g_get_user_data_dir()) / key, servers_under(cache.c_str()) / key};
}

void tighten_server_data_dirs() {
    const std::string cache = user_cache_dir();
    for (const auto& servers :
         {servers_under(g_get_user_data_dir()), servers_under(cache.c_str())}) {
        keep_private(servers.parent_path());
        keep_private(servers);
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(servers, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            keep_private(it->path());
    }
}

WebContexts::WebContexts()
    : page_extension_dir(installed_page_extension_dir()),
      self_(std::make_shared<WebContexts*>(this)) {
    tighten_server_data_dirs();
}

WebContexts::~WebContexts() {
    if (settings_) g_object_unref(settings_);
    for (auto& [address, context] : servers_) g_object_unref(context);
}

WebKitWebContext* WebContexts::settings() {
    if (!settings_) {
        g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new_ephemeral();
        settings_ = sandboxed_context(manager);
        register_app_scheme(settings_);
    }
    return settings_;
}

WebKitWebContext* WebContexts::server(const std::string& canonical_address) {
    if (WebKitWebContext* known = existing(canonical_address)) return known;
    const ServerDataDirs dirs = server_data_dirs(canonical_address);
    make_private(dirs);
    g_autoptr(WebKitWebsiteDataManager) manager =
        webkit_website_data_manager_new("base-data-directory", dirs.data.c_str(),
                                        "base-cache-directory", dirs.cache.c_str(), nullptr);
    // The engine would keep passwords typed for a server in the keyring, under the loopback
    // address and port, where another server's relay may later be found.
    webkit_website_data_manager_set_persistent_credential_storage_enabled(manager, FALSE);
    // Nor is our scheme served here: the settings page and its bridge are the settings context's.
    // The one scheme of ours it has answers nothing (stop_navigations_in).
    WebKitWebContext* context = sandboxed_context(manager);
    stop_navigations_in(context);
    keep_pages_on_relay(
        context, canonical_address, page_extension_dir,
        login_sites ? login_sites(canonical_address) : std::vector<relay::LoginSite>{});
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    servers_.emplace(canonical_address, context);
    return context;
}

WebKitWebContext* WebContexts::existing(const std::string& canonical_address) const {
    auto it = servers_.find(canonical_address);
    return it == servers_.end() ? nullptr : it->second;
}

void WebContexts::renew_login_sites(const std::string& canonical_address) {
    if (WebKitWebContext* context = existing(canonical_address))
        route_login_sites(context, login_sites ? login_sites(canonical_address)
                                               : std::vector<relay::LoginSite>{});
}

const std::string* WebContexts::server_of(WebKitWebContext* context) const {
    for (const auto& [address, known] : servers_)
        if (known == context) return &address;
    return nullptr;
}

void WebContexts::admit(const std::string& canonical_address, const std::string& secret,
                        std::function<void()> done) {
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(server(canonical_address));
    SoupCookie* cookie = soup_cookie_new(std::string(relay::RELAY_SECRET_COOKIE).c_str(),
                                         secret.c_str(), "127.0.0.1", "/", -1);
    soup_cookie_set_http_only(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_NONE);
    webkit_cookie_manager_add_cookie(webkit_website_data_manager_get_cookie_manager(data), cookie,
                                     nullptr, on_admitted, new SecretGiven{std::move(done)});
    soup_cookie_free(cookie);
}

void WebContexts::forget(const std::string& canonical_address) {
    const ServerDataDirs dirs = server_data_dirs(canonical_address);
    auto it = servers_.find(canonical_address);
    if (it == servers_.end()) {
        remove_dirs(dirs);
        return;
    }
    auto* clearing = new Clearing{self_, canonical_address, dirs, it->second};
    servers_.erase(it);
    // On disk at once; in the engine's memory and whatever it still has open, through the
    // context itself.
    remove_dirs(dirs);
    webkit_website_data_manager_clear(
        webkit_web_context_get_website_data_manager(clearing->context), WEBKIT_WEBSITE_DATA_ALL, 0,
        nullptr, on_cleared, clearing);
}

}  // namespace qor::app
