#pragma once
// Where a server's pages send their requests. The web process extension of the server's web
// context (web_extension/) sends each request of its pages to the pinned server's own origin, or
// to the relay's host and port over TLS, to the relay instead, its method and body kept, and
// cancels one to the server's origin when no relay runs; it stops the window's own navigation to
// another https origin that is none of the server's login sites (the window asks: login_sites.hpp)
// and a frame's there. This side tells it which relay runs and which sites are login sites, and
// gives each of the server's views the refusal of what the extension cannot see
// (webkit_quirks.hpp). Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "relay/values/login_sites.hpp"
#include "src/core/app_state.hpp"

namespace qor::app {

// The extension's file in its directory.
inline constexpr const char* PAGE_EXTENSION_FILE = "libqor-page-requests.so";

// lib/qor-app beside the program's bin/, where the extension is installed (the build tree has the
// same layout); empty when the program's own path cannot be read.
std::filesystem::path installed_page_extension_dir();

// For the server's context just made, before anything loads in it: its web processes load the
// extension from `dir` and are told the server at `canonical_address` (no relay yet) and its
// `login_sites`, and the refusal of its WebSockets and of the login sites' origins to pages that
// are none of theirs is compiled: of every request to its own origin when `dir` has no extension.
void keep_pages_on_relay(WebKitWebContext* context, const std::string& canonical_address,
                         const std::filesystem::path& dir,
                         std::vector<relay::LoginSite> login_sites);

// The server's login sites from now on: told to each of the context's web processes at once, and
// to those that start later; the refusal is compiled again and replaces the old one in every
// view once it is.
void route_login_sites(WebKitWebContext* context, std::vector<relay::LoginSite> login_sites);

// The context's login sites as the extension was last told (none for a context that is no
// server's).
const std::vector<relay::LoginSite>& login_sites_of(WebKitWebContext* context);

// The relay at `relay_port` (0: none) serves the context's pages from now on: told to each of its
// web processes at once, and to those that start later.
void route_pages(WebKitWebContext* context, std::uint16_t relay_port);

// The running relay's port if it serves the server at `canonical_address`, else 0. Any thread.
std::uint16_t relay_port_for(const AppState& state, const std::string& canonical_address);

// Runs `load` once `view` has what keeps its requests on the relay: at once when the refusal is
// compiled, else when it is; never when it cannot be, or when the view has gone meanwhile. A view
// of a context that is no server's has nothing to wait for.
void when_kept_on_relay(WebKitWebView* view, std::function<void(WebKitWebView*)> load);

// The same for a view that is needed at once (a window a page asks for): false, and nothing is
// done, when the refusal is not compiled; the view must then not be used.
bool keep_on_relay_now(WebKitWebView* view);

}  // namespace qor::app
