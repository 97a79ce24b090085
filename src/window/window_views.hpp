#pragma once
// What the main window shows: the settings page, in the settings page's web context with the
// command bridge, or a server's pages, in that server's web context without it. The window moves
// from one to the other by taking a new view, never by navigating a view across: a server's page
// is loaded only by a view whose web data is that server's, made before its first request.
// Main thread only.

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "src/window/shell.hpp"

namespace qor::app {

// home_url with its query replaced by exactly "settings=1", its fragment kept.
std::string settings_url(std::string_view home_url);

// A new view of the settings page's context with the command bridge, nothing loaded yet.
WebKitWebView* create_settings_view(Shell& shell);

// show_server_page from the main loop: for the settings page going to the running relay's URL
// (once connect_server is ready), whose navigation is not let through, from its view's handler.
void show_server_page_soon(Shell& shell, const std::string& server, const std::string& url);

// The main window shows `url` in a new view of the server's web context; the view it showed
// goes, and so do the other windows whose pages are not that server's.
void show_server_page(Shell& shell, const std::string& server, const std::string& url);

// The main window shows the settings page at `url`: in its view when it shows the settings page
// already, else in a new one that takes the place of the server's.
void show_settings_page(Shell& shell, const std::string& url);

// Closes every window but the main one whose pages are not the server's: called before a relay
// for that server starts, which may listen at their origin.
void leave_other_servers(Shell& shell, const std::string& server);
// The same from any thread, on the main loop; `done` is called there afterwards.
void leave_other_servers_soon(Shell& shell, const std::string& server, std::function<void()> done);

// WebContexts::admit from any thread, on the main loop; `done` is called there afterwards.
void admit_windows_soon(Shell& shell, const std::string& server, const std::string& secret,
                        std::function<void()> done);

// Closes every window of the server and brings the main window back to the settings page if it
// showed it, then drops the server's web data (WebContexts::forget).
void forget_server_pages(Shell& shell, const std::string& server);

}  // namespace qor::app
