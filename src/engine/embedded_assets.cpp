/*
 * Looks up the settings page's files in the compiled-in resource and derives what is served with
 * them: a content type and the script's CSP hash. The hash is taken from the bytes page_file
 * returns for app.js, so it follows any change to the script at the next build.
 */
#include "src/engine/embedded_assets.hpp"

extern "C" {
#include "qor-app-resources.h"
}

namespace qor::app {

GResource* app_resource() {
    return qor_app_get_resource();
}

GBytes* page_file(std::string_view path) {
    // A flat set of files: no directory, no ".." to walk out of it.
    if (path.size() < 2 || path.front() != '/' || path.find('/', 1) != std::string_view::npos ||
        path == "/." || path == "/..")
        return nullptr;
    // The path brings its own slash: "/app.js" gives "/fr/qor/app/ui/app.js".
    std::string name(PAGE_RESOURCE_PREFIX);
    name += path;
    return g_resource_lookup_data(app_resource(), name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                  nullptr);
}

// The comparison is case-sensitive, and an unknown extension falls back to plain bytes.
std::string_view content_type_for(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

const std::string& app_script_hash() {
    // Filled at the first call; later calls return a reference to the same string.
    static const std::string hash = [] {
        g_autoptr(GBytes) js = page_file("/app.js");
        gsize size = 0;
        const void* data = g_bytes_get_data(js, &size);
        // GLib's digest, so that the application links one cryptographic library (GnuTLS's) only.
        g_autoptr(GChecksum) sha = g_checksum_new(G_CHECKSUM_SHA256);
        g_checksum_update(sha, static_cast<const guchar*>(data), static_cast<gssize>(size));
        guint8 digest[32];
        gsize digest_size = sizeof digest;
        g_checksum_get_digest(sha, digest, &digest_size);
        g_autofree gchar* b64 = g_base64_encode(digest, digest_size);
        // The single quotes belong to the CSP syntax for a hash source.
        return "'sha256-" + std::string(b64) + "'";
    }();
    return hash;
}

}  // namespace qor::app
