#pragma once
// The web contexts the windows' views live in: the settings page's own, and one per server, each
// with its website data (cookies, storage, caches, service workers and the rest) of its own, so
// that nothing a server's pages leave behind can be read, sent or run by another server's pages,
// whatever loopback origin they share. Every context runs its pages in the engine's sandbox.
// Main thread only.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace qor::app {

// Where a server's website data lives: qor-app/servers/KEY under the user's data directory and
// under the user's cache directory, KEY the SHA-256 of the canonical address in lower-case
// hexadecimal, so that no address can steer the path.
struct ServerDataDirs {
    std::filesystem::path data;
    std::filesystem::path cache;
};
ServerDataDirs server_data_dirs(std::string_view canonical_address);

class WebContexts {
public:
    WebContexts();
    ~WebContexts();
    WebContexts(const WebContexts&) = delete;
    WebContexts& operator=(const WebContexts&) = delete;

    // Where the servers' contexts load their web process extension from (page_requests.hpp): as
    // installed, beside the program; the tests point it at the build tree. Read when a server's
    // context is made.
    std::filesystem::path page_extension_dir;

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

    // Drops the server's context, then clears its data and removes its directories; its views
    // must be gone. A context made for the same address from then on starts empty.
    void forget(const std::string& canonical_address);

private:
    WebKitWebContext* settings_ = nullptr;
    std::map<std::string, WebKitWebContext*> servers_;  // owned references
    // Lets a clearing that ends after this object's end know it.
    std::shared_ptr<WebContexts*> self_;
};

}  // namespace qor::app
