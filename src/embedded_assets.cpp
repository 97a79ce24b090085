#include "src/embedded_assets.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qor::app {

const EmbeddedFile* find_embedded(std::string_view path) {
    for (const auto& f : embedded_files()) {
        if (f.path == path) return &f;
    }
    return nullptr;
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
    static const std::string hash = [] {
        const EmbeddedFile* js = find_embedded("/app.js");
        unsigned char digest[SHA256_DIGEST_LENGTH];
        EVP_Digest(js ? js->bytes.data() : "", js ? js->bytes.size() : 0, digest, nullptr,
                   EVP_sha256(), nullptr);
        unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
        int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
        return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
    }();
    return hash;
}

}  // namespace qor::app
