#pragma once
// The settings page's four files and the window icon, compiled into the program as a GResource
// (qor-app.gresource.xml beside ui/).

#include <string>
#include <string_view>

#include <gio/gio.h>

namespace qor::app {

// The page's files are under this prefix, by their names: "/fr/qor/app/ui/index.html".
inline constexpr std::string_view PAGE_RESOURCE_PREFIX = "/fr/qor/app/ui";
inline constexpr const char* WINDOW_ICON_RESOURCE = "/fr/qor/app/icons/32x32.png";

// The program's resource (not registered globally; looked up through this).
GResource* app_resource();

// The bytes of the page file served under `path` ("/index.html"): one of the four names after a
// single "/", nothing else (null then). Transfer full.
GBytes* page_file(std::string_view path);

// "text/html; charset=utf-8" and the like, from the extension.
std::string_view content_type_for(std::string_view path);

// The CSP source that allows app.js: 'sha256-<base64 of its SHA-256>', computed once from the
// resource's bytes.
const std::string& app_script_hash();

}  // namespace qor::app
