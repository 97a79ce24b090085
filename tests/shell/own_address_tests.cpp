// The real window under Xvfb against a server that writes its own https address, as servers
// behind a reverse proxy do from the Host they are sent: its login's redirect, its links, its
// forms, a page's requests. Everything stays in the application's windows and reaches the server
// through the relay only, even with the server's certificate trusted by the engine, so that a
// request that went round the relay would be served and seen.

#include <algorithm>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/engine/page_requests.hpp"
#include "src/window/app_window.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

// The pages, whose "@SERVER@" nginx writes as "https://" and the Host it was sent.
class OwnAddressSite {
public:
    OwnAddressSite() {
        write("index.html", R"(<h1 id="home">Bastion</h1>
<form method="post" action="/login"><input name="compte" value="admin">
<button id="enter">Se connecter</button></form>)");
        write("console.html", R"(<h1 id="console">Console</h1>
<a id="own" href="@SERVER@/next.html?x=1#fin">Suite</a>
<a id="window" href="@SERVER@/next.html?fenetre=1" target="_blank">Fenêtre</a>
<a id="download" href="@SERVER@/rapport.txt">Rapport</a>
<form method="post" action="@SERVER@/envoi"><input name="texte" value="a&amp;b é">
<button id="send">Envoyer</button></form>)");
        write("next.html", R"(<h1 id="next">Suite</h1>)");
        write("refresh.html",
              R"(<meta http-equiv="refresh" content="0; url=@SERVER@/next.html?meta">)");
        write(
            "insist.html",
            R"(<script>location.href = "https://" + location.host + "/landed.html?x#y";</script>)");
        write("landed.html", R"(<h1 id="landed">Arrivé</h1>)");
        write("upgrade.html",
              R"(<link rel="stylesheet" href="/upgrade.css"><h1 id="upgrade">Terminal</h1>
<script src="/upgrade.js"></script>)");
        std::ofstream(dir_.path() / "upgrade.css") << "h1 { color: rgb(1, 2, 3); }\n";
        std::ofstream(dir_.path() / "upgrade.js") << "window.terminal = 'prêt';\n";
        std::ofstream(dir_.path() / "app.js") << "window.scriptRan = true;\n";
        std::ofstream(dir_.path() / "style.css") << "body { color: rgb(4, 5, 6); }\n";
        std::ofstream(dir_.path() / "dot.svg")
            << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2\" height=\"2\"/>";
        std::ofstream(dir_.path() / "rapport.txt") << "RAPPORT";
        for (const char* kind : {"worker", "shared", "service"})
            std::ofstream(dir_.path() / (std::string(kind) + ".js"))
                << "fetch('@SERVER@/api?" << kind << "', { credentials: 'include' });\n";
    }
    std::string server_body() const {
        const std::string d = dir_.path().string();
        return "root " + d +
               ";\n"
               "types { text/html html; text/javascript js; text/css css; image/svg+xml svg; "
               "text/plain txt; }\n"
               "access_log " +
               d +
               "/requests.log roads;\n"
               "sub_filter '@SERVER@' 'https://$http_host';\n"
               "sub_filter_once off;\n"
               "sub_filter_types text/javascript;\n"
               "location = /login { return 302 https://$http_host/console.html; }\n"
               "location = /envoi { default_type text/plain; echo_read_request_body;"
               " echo \"$request_method $request_body\"; }\n"
               "location = /api { default_type text/plain; return 200 \"api\"; }\n"
               "location = /events { default_type text/event-stream; return 200 \"data: "
               "un\\n\\n\"; }\n"
               "location = /upgrade.html { add_header Content-Security-Policy "
               "\"upgrade-insecure-requests; default-src 'self' 'unsafe-inline'\"; }\n"
               "location = /rapport.txt { add_header Content-Disposition "
               "'attachment; filename=\"rapport.txt\"'; }\n";
    }
    static NginxOptions options() {
        NginxOptions options;
        options.http_extra =
            "log_format roads '$request_method $request_uri origin=$http_origin "
            "referer=$http_referer';";
        options.modules = {"ngx_http_echo_module.so"};
        return options;
    }

    // "METHOD TARGET origin=… referer=…" for each request the server served, in order.
    std::vector<std::string> requests() const { return lines_of(dir_.path() / "requests.log"); }

private:
    void write(const char* name, const std::string& body) {
        std::ofstream(dir_.path() / name)
            << "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>Bastion</title>"
            << body;
    }
    TempDir dir_;
};

// The site behind a switch, as in the certificate bar's tests: the pinned certificate until
// change_certificate(), then another one. The engine is told to trust the pinned one for the
// server's host, as if a certificate authority of the system had signed it.
class OwnAddressWindow : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        pinned_.emplace(test_certs().ecdsa, site_.server_body(), OwnAddressSite::options());
        other_.emplace(test_certs().other, site_.server_body(), OwnAddressSite::options());
        proxy_.emplace(pinned_->port());
        server_ = "https://127.0.0.1:" + std::to_string(proxy_->port());
        save(server_, test_certs().ecdsa.fingerprint);
        w_.emplace();
        w_->shell().open_in_browser = [this](GtkWindow*, const char* uri) {
            launched_.push_back(uri);
        };
        ASSERT_TRUE(w_->wait_loaded("http://127.0.0.1:"));
        relay_ = app::running_relay_page(w_->state())->url;
        ASSERT_TRUE(trust_for_host(w_->view(), test_certs().ecdsa, "127.0.0.1"));
    }
    void TearDown() override {
        // Nothing ever left for the desktop's browser, and every request the server served came
        // through the relay: one that went round it would bear the page's Referer, or the
        // relay's origin as its Origin, which the relay never forwards.
        EXPECT_TRUE(launched_.empty()) << launched_.front();
        for (const auto& line : site_.requests()) {
            EXPECT_EQ(line.find("referer=http"), std::string::npos) << line;
            EXPECT_EQ(line.find("origin=http://"), std::string::npos) << line;
        }
        w_.reset();
    }

    // The requests served whose method and target begin with `start`.
    std::size_t served(const std::string& start) const {
        const auto lines = site_.requests();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(start + " "); });
    }
    void go(const std::string& path) {
        w_->js("location.href = " + app::json_quote(path) + ";");
        ASSERT_TRUE(w_->wait_loaded(relay_ + path.substr(1)));
    }

    OwnAddressSite site_;
    std::optional<NginxServer> pinned_;
    std::optional<NginxServer> other_;
    std::optional<SwitchingProxy> proxy_;
    std::string server_;
    std::string relay_;  // "http://127.0.0.1:PORT/"
    std::optional<ShellWindow> w_;
    std::vector<std::string> launched_;
};

// Login, the console, an absolute link, a download and a form sent to the server's own https
// address, which the identity provider's pages of a single sign-on do too: all in the window,
// from the relay, the form's body with it; and after the certificate changed, the relay's page
// says so in the window.
TEST_F(OwnAddressWindow, TheServersOwnAddressesLeadToTheRelay) {
    activate(*w_, "enter");
    ASSERT_TRUE(w_->wait_loaded(relay_ + "console.html"));
    EXPECT_TRUE(w_->wait_js("document.getElementById('console') !== null"));
    EXPECT_EQ(served("POST /login"), 1u);

    activate(*w_, "own");
    ASSERT_TRUE(w_->wait_loaded(relay_ + "next.html?x=1#fin"));
    EXPECT_TRUE(w_->wait_js("document.getElementById('next') !== null"));

    go("/console.html");
    activate(*w_, "download");
    const auto saved = download_dir() / "rapport.txt";
    EXPECT_TRUE(pump_until([&] { return read_file(saved) == "RAPPORT"; }));

    activate(*w_, "send");
    ASSERT_TRUE(w_->wait_loaded(relay_ + "envoi"));
    EXPECT_EQ(unquote(w_->js("return document.body.innerText.trim();")), "POST texte=a%26b+%C3%A9");

    proxy_->switch_to(other_->port());
    ASSERT_TRUE(w_->reload_until_certificate_page());
    w_->js("location.href = " + app::json_quote(server_ + "/next.html?apres") + ";");
    ASSERT_TRUE(w_->wait_loaded(relay_ + "next.html?apres"));
    EXPECT_TRUE(w_->wait_js("document.body.innerText.includes('Certificat du serveur différent')"));
}

// What a page's scripts and markup ask of the server's own https address: each either reaches the
// server through the relay or is refused, by the relay or, the WebSocket, before it connects. A
// server of another origin with the same trusted certificate is reached straight, as it should be:
// the engine would have reached ours too.
TEST_F(OwnAddressWindow, EveryKindOfRequestGoesThroughTheRelayOrNowhere) {
    go("/next.html");
    const std::string server = app::json_quote(server_);
    const std::string kinds = unquote(
        w_->js("const s = " + server +
               ";\n"
               "const loaded = (el) => new Promise((ok) => { el.onload = () => ok('chargé');"
               " el.onerror = () => ok('refusé'); document.body.appendChild(el); });\n"
               "const img = new Image(); img.src = s + '/dot.svg';\n"
               "const script = document.createElement('script'); script.src = s + '/app.js';\n"
               "const css = document.createElement('link'); css.rel = 'stylesheet';"
               " css.href = s + '/style.css';\n"
               "const out = ['image ' + await loaded(img), 'script ' + await loaded(script),"
               " 'style ' + await loaded(css), 'ran ' + (window.scriptRan === true),"
               " 'color ' + getComputedStyle(document.body).color];\n"
               "const asked = async (credentials) => {\n"
               "  const q = credentials ? 'avec' : 'sans';\n"
               "  await fetch(s + '/api?fetch-' + q, credentials ? { credentials: 'include' } : {})"
               ".catch(() => {});\n"
               "  await new Promise((done) => { const x = new XMLHttpRequest();"
               " x.open('GET', s + '/api?xhr-' + q); x.withCredentials = credentials;"
               " x.onloadend = done; x.send(); });\n"
               "  await new Promise((done) => { const e = new EventSource(s + '/events?' + q,"
               " { withCredentials: credentials });"
               " e.onmessage = e.onerror = () => { e.close(); done(); }; });\n"
               "};\n"
               "await asked(true); await asked(false);\n"
               "out.push('websocket ' + await new Promise((ok) => {"
               " const ws = new WebSocket(s.replace('https:', 'wss:') + '/ws');"
               " ws.onopen = () => ok('ouvert'); ws.onerror = () => ok('refusé'); }));\n"
               "return out.join(', ');"));
    EXPECT_EQ(kinds,
              "image chargé, script chargé, style chargé, ran true, color rgb(4, 5, 6), "
              "websocket refusé");
    for (const char* request : {"GET /dot.svg", "GET /app.js", "GET /style.css",
                                "GET /api?fetch-avec", "GET /api?xhr-avec", "GET /events?avec"})
        EXPECT_EQ(served(request), 1u) << request;
    // A script's request of another origin without its credentials carries no cookie, the
    // relay's secret among them: the relay refuses it, and nothing reaches the server otherwise.
    for (const char* request : {"GET /api?fetch-sans", "GET /api?xhr-sans", "GET /events?sans"})
        EXPECT_EQ(served(request), 0u) << request;
    EXPECT_EQ(served("GET /ws"), 0u);

    // A worker's requests are the page's; a shared worker's and a service worker's would belong to
    // no page, and the page has neither.
    EXPECT_EQ(w_->js("new Worker('/worker.js');"
                     "if (typeof SharedWorker === 'function') new SharedWorker('/shared.js');"
                     "if (navigator.serviceWorker) await navigator.serviceWorker.register("
                     "'/service.js').catch(() => {});"
                     "return typeof SharedWorker + ' ' + typeof navigator.serviceWorker;"),
              app::json_quote("undefined undefined"));
    EXPECT_TRUE(pump_until([&] { return served("GET /api?worker") == 1; }));
    pump_for(500ms);
    EXPECT_EQ(served("GET /api?shared") + served("GET /api?service"), 0u);

    OwnAddressSite elsewhere;
    NginxServer witness(test_certs().ecdsa, elsewhere.server_body(), OwnAddressSite::options());
    w_->js("await fetch('https://127.0.0.1:" + std::to_string(witness.port()) +
           "/temoin', { mode: 'no-cors' });");
    EXPECT_EQ(elsewhere.requests().size(), 1u) << "the engine trusts the certificate";
}

// An installation whose extension is missing: nothing would send the pages' requests to the
// server's own origin to the relay, and they are refused instead, whatever the engine trusts.
TEST_F(OwnAddressWindow, WithoutItsExtensionTheServersOwnOriginIsRefused) {
    TempDir empty;
    w_.reset();
    w_.emplace(empty.path());
    ASSERT_TRUE(w_->wait_loaded(relay_));
    ASSERT_TRUE(trust_for_host(w_->view(), test_certs().ecdsa, "127.0.0.1"));
    const std::string server = app::json_quote(server_);
    EXPECT_EQ(w_->js("const img = new Image(); img.src = " + server +
                     " + '/dot.svg?sans';"
                     "return await new Promise((ok) => { img.onload = () => ok('chargé');"
                     " img.onerror = () => ok('refusé'); });"),
              app::json_quote("refusé"));
    w_->js("location.href = " + app::json_quote(server_ + "/next.html?sans") + ";");
    pump_for(1s);
    EXPECT_EQ(served("GET /dot.svg?sans") + served("GET /next.html?sans"), 0u);
    // The engine's error page of a refused load, nothing of the server's.
    EXPECT_EQ(w_->js("return document.getElementById('next') === null;"), "true");
}

// A page that insists on https for its own address, a meta refresh and a new window to the
// server's own address, and a policy that would upgrade every request to TLS: all from the relay.
TEST_F(OwnAddressWindow, PagesThatAskForTlsStayOnTheRelay) {
    w_->js("location.href = '/insist.html';");
    ASSERT_TRUE(w_->wait_loaded(relay_ + "landed.html?x#y"));
    EXPECT_TRUE(w_->wait_js("document.getElementById('landed') !== null"));

    w_->js("location.href = '/refresh.html';");
    ASSERT_TRUE(w_->wait_loaded(relay_ + "next.html?meta"));

    go("/upgrade.html");
    EXPECT_TRUE(w_->wait_js("window.terminal === 'prêt'"));
    EXPECT_EQ(unquote(w_->js("return getComputedStyle(document.getElementById('upgrade')).color;")),
              "rgb(1, 2, 3)");

    go("/console.html");
    auto& windows = w_->shell().windows;
    activate(*w_, "window");
    ASSERT_TRUE(pump_until([&] { return windows.size() == 2; }));
    WebKitWebView* opened = windows.back()->view;
    EXPECT_TRUE(pump_until([&] {
        const gchar* uri = webkit_web_view_get_uri(opened);
        return uri && std::string(uri) == relay_ + "next.html?fenetre=1" &&
               !webkit_web_view_is_loading(opened);
    }));
    EXPECT_EQ(served("GET /next.html?fenetre=1"), 1u);
}

// The web processes learn of a relay that moved to another port while their server's context
// stays, and of none: the server's own address is then refused, and never reached.
TEST_F(OwnAddressWindow, TheProcessesFollowTheRelay) {
    go("/next.html");
    auto moved = start_relay(w_->shell().env.runtime.executors(), {"127.0.0.1", proxy_->port()},
                             test_certs().ecdsa.fingerprint, 0, {});
    ASSERT_TRUE(moved);
    const std::string moved_url = moved.value().url();
    const auto port = moved.value().port();
    w_->state().running_relay.set(std::move(moved).value());
    WebKitWebContext* context = webkit_web_view_get_context(w_->view());
    app::route_pages(context, port);
    w_->js("location.href = " + app::json_quote(server_ + "/next.html?moved") + ";");
    ASSERT_TRUE(w_->wait_loaded(moved_url + "next.html?moved"));

    w_->state().running_relay.set(std::nullopt);
    app::route_pages(context, 0);
    const std::size_t before = site_.requests().size();
    EXPECT_EQ(w_->js("try { await fetch(" + app::json_quote(server_ + "/api?none") +
                     "); return 'lu'; } catch (e) { return 'refusé'; }"),
              app::json_quote("refusé"));
    w_->js("location.href = " + app::json_quote(server_ + "/next.html?none") + ";");
    pump_for(500ms);
    EXPECT_EQ(w_->uri(), moved_url + "next.html?moved");
    EXPECT_EQ(site_.requests().size(), before);
}

}  // namespace
}  // namespace qor::test
