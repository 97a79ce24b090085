#pragma once
// The web contexts the windows' views live in: the settings page's own, and one per server, each
// with its website data (cookies, storage, caches, service workers and the rest) of its own, so
// that nothing a server's pages leave behind can be read, sent or run by another server's pages,
// whatever loopback origin they share. Every context runs its pages in the engine's sandbox.
// Main thread only.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "relay/values/login_sites.hpp"

namespace qor::app {

// Where a server's website data lives: qor-app/servers/KEY under the user's data directory and
// under the user's cache directory (user_cache_dir), KEY the SHA-256 of the canonical address in
// lower-case hexadecimal, so that no address can steer the path. Both are the user's alone
// (0700), as are qor-app and servers above them.
struct ServerDataDirs {
    std::filesystem::path data;
    std::filesystem::path cache;
};
ServerDataDirs server_data_dirs(std::string_view canonical_address);

// Makes what exists of qor-app, qor-app/servers and every server's directories under the user's
// data and cache directories the user's alone (0700): they may have been made before they were.
void tighten_server_data_dirs();

class WebContexts {
public:
    // Tightens the directories of the servers' data at once (tighten_server_data_dirs).
    WebContexts();
    ~WebContexts();
    WebContexts(const WebContexts&) = delete;
    WebContexts& operator=(const WebContexts&) = delete;

    // Where the servers' contexts load their web process extension from (page_requests.hpp): as
    // installed, beside the program; the tests point it at the build tree. Read when a server's
    // context is made.
    std::filesystem::path page_extension_dir;

    // The login sites of the server at a canonical address as its record has them now; read when
    // its context is made and when they change (renew_login_sites). None when empty.
    std::function<std::vector<relay::LoginSite>(const std::string& canonical_address)> login_sites;

    // The settings page's: our scheme, and no data kept anywhere. Made on first use.
    WebKitWebContext* settings();
    // The server's at `canonical_address`: its data in its directories, cookies in memory only.
    // Made on first use and kept, so that a return to the server finds its session.
    WebKitWebContext* server(const std::string& canonical_address);
    // The server's context if it has been made, else null.
    WebKitWebContext* existing(const std::string& canonical_address) const;
    // The canonical address of the server whose context `context` is, else null (the settings
    // page's, or one forgotten). Valid until the next call that changes the contexts.
    const std::string* server_of(WebKitWebContext* context) const;

    // The server's context, if it has been made, takes the login sites the record has now: its
    // pages' processes are told (page_requests.hpp).
    void renew_login_sites(const std::string& canonical_address);

    // Drops the server's context, then clears its data and removes its directories; its views
    // must be gone. A context made for the same address from then on starts empty.
    void forget(const std::string& canonical_address);

    // Gives the server's context (made now if need be) the secret of the relay that serves it:
    // the cookie relay::RELAY_SECRET_COOKIE for 127.0.0.1, every path, HttpOnly so that no
    // script reads it, sent with cross-site requests too (a page of another site may lead back to
    // the relay), kept in memory only like every cookie here. Cookies know no port: it replaces
    // an earlier relay's. `done` runs once the engine holds it, or could not take it.
    void admit(const std::string& canonical_address, const std::string& secret,
               std::function<void()> done);

private:
    WebKitWebContext* settings_ = nullptr;
    std::map<std::string, WebKitWebContext*> servers_;  // owned references
    // Lets a clearing that ends after this object's end know it.
    std::shared_ptr<WebContexts*> self_;
};

}  // namespace qor::app
