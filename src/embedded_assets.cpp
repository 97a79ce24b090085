/*
 * Looks up the settings page's files in the compiled GResource, names their content types and
 * computes the script hash for the page's content policy. page_file is the one way to the bytes:
 * app_script_hash reads app.js through it too, so the hash matches the script that is served.
 */
#include "src/embedded_assets.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

extern "C" {
#include "qor-app-resources.h"
}

namespace qor::app {

GResource* app_resource() { return qor_app_get_resource(); }

GBytes* page_file(std::string_view path) {
    // A flat set of files: no directory, no ".." to walk out of it.
    if (path.size() < 2 || path.front() != '/' || path.find('/', 1) != std::string_view::npos ||
        path == "/." || path == "/..")
        return nullptr;
    // The path keeps its leading slash, which separates it from the prefix. The caller owns the
    // returned reference; an unknown name gives null.
    std::string name(PAGE_RESOURCE_PREFIX);
    name += path;
    return g_resource_lookup_data(app_resource(), name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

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
    // Computed at the first call and then kept, since the resource cannot change while the program
    // runs.
    static const std::string hash = [] {
        g_autoptr(GBytes) js = page_file("/app.js");
        gsize size = 0;
        const void* data = g_bytes_get_data(js, &size);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        EVP_Digest(data, size, digest, nullptr, EVP_sha256(), nullptr);
        // Base64 turns 32 bytes into 4 * 11 = 44 characters, plus one for the terminating NUL that
        // EVP_EncodeBlock writes but leaves out of its count.
        unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
        const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
        return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
    }();
    return hash;
}

}  // namespace qor::app
