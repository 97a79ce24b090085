#pragma once
// The settings page's files, compiled into the program at build time.

#include <span>
#include <string>
#include <string_view>

namespace qor::app {

struct EmbeddedFile {
    std::string_view path;   // "/index.html"
    std::string_view bytes;
};

std::span<const EmbeddedFile> embedded_files();

// The file stored under `path`, or nullptr.
const EmbeddedFile* find_embedded(std::string_view path);

// "text/html; charset=utf-8" and the like, from the extension.
std::string_view content_type_for(std::string_view path);

// icons/32x32.png when it existed at build time, empty otherwise.
std::string_view embedded_icon_png();

// The CSP source that allows app.js: 'sha256-<base64 of its SHA-256>'.
const std::string& app_script_hash();

}  // namespace qor::app
