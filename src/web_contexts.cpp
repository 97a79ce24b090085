#include "src/web_contexts.hpp"

#include <system_error>
#include <utility>

#include "src/app_scheme.hpp"
#include "src/downloads.hpp"
#include "src/page_requests.hpp"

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
    const auto under = [&](const gchar* base) {
        return std::filesystem::path(base) / DATA_FOLDER / SERVERS_FOLDER / key;
    };
    return {under(g_get_user_data_dir()), under(g_get_user_cache_dir())};
}

WebContexts::WebContexts()
    : page_extension_dir(installed_page_extension_dir()),
      self_(std::make_shared<WebContexts*>(this)) {}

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
    g_autoptr(WebKitWebsiteDataManager) manager =
        webkit_website_data_manager_new("base-data-directory", dirs.data.c_str(),
                                        "base-cache-directory", dirs.cache.c_str(), nullptr);
    // The engine would keep passwords typed for a server in the keyring, under the loopback
    // address and port, where another server's relay may later be found.
    webkit_website_data_manager_set_persistent_credential_storage_enabled(manager, FALSE);
    // Nor is our scheme served here: the settings page and its bridge are the settings context's.
    WebKitWebContext* context = sandboxed_context(manager);
    keep_pages_on_relay(context, canonical_address, page_extension_dir);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    servers_.emplace(canonical_address, context);
    return context;
}

WebKitWebContext* WebContexts::existing(const std::string& canonical_address) const {
    auto it = servers_.find(canonical_address);
    return it == servers_.end() ? nullptr : it->second;
}

const std::string* WebContexts::server_of(WebKitWebContext* context) const {
    for (const auto& [address, known] : servers_)
        if (known == context) return &address;
    return nullptr;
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
