#pragma once
// The real WebKitGTK window the benchmark loads the page in, with nothing cached between loads.

#include <chrono>
#include <string>

#include <webkit2/webkit2.h>

#include "page_files.hpp"
#include "relay/values/expected.hpp"

namespace qor::page_load {

using relay::Expected;
using relay::unexpected;

struct LoadWatch {
    bool finished = false;
    std::string error;  // from load-failed
    std::chrono::steady_clock::time_point finished_at;
};

struct PageView {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    LoadWatch watch;
};

struct LoadTimes {
    double ms;       // load_uri called -> WEBKIT_LOAD_FINISHED, in the UI process
    double page_ms;  // the page's own navigationStart -> loadEventEnd; 0 if not reported
};

// Shows an empty window. Its context is ephemeral (no disk cache, no cookies kept) and uses no
// proxy. The PageView must not move.
void open_page_view(PageView& page_view);

// Loads `url`, waits for WEBKIT_LOAD_FINISHED and checks that the page answered 200 and that
// every resource of `page` loaded: each script ran, each style sheet and image is usable.
// Anything short of that is an error, not a time.
Expected<LoadTimes, std::string> load_and_check(PageView& page_view, const std::string& url,
                                                const Page& page, std::chrono::seconds timeout);

// Shows about:blank, so that the next load starts from an empty page.
Expected<void, std::string> load_blank(PageView& page_view, std::chrono::seconds timeout);

// Lets the view accept the certificate in `pem` (a self-signed one) from `host`, over HTTPS.
Expected<void, std::string> allow_certificate(PageView& page_view, const std::string& pem,
                                              const std::string& host);

// Runs the main loop for `duration` with nothing to load: the window, its web process and its
// connections live on as they would in a user's idle moment.
void wait_idle(std::chrono::milliseconds duration);

}  // namespace qor::page_load
