#pragma once
// The custom URI scheme that serves the embedded settings page under its content policy.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace qor::app {

inline constexpr const char* APP_SCHEME = "qor";
// Every embedded page lives under this prefix; nothing else may reach the bridge.
inline constexpr std::string_view APP_ORIGIN_PREFIX = "qor://app/";
inline constexpr const char* START_URL = "qor://app/index.html";

// The policy sent with every HTML page of the set (script-src names app.js by its hash).
std::string content_security_policy();

// True when `uri` is one of our embedded pages' addresses.
bool is_app_uri(std::string_view uri);

// Registers the scheme on `context`, once for its lifetime: served files, local and secure.
void register_app_scheme(WebKitWebContext* context);

}  // namespace qor::app
