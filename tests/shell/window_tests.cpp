// The real window under Xvfb: the settings page, the bridge, the relay and downloads, end to end
// against nginx on loopback.

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "harness.hpp"
#include "src/core/saved.hpp"
#include "src/engine/app_scheme.hpp"
#include "src/engine/downloads.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

// The bastion as nginx serves it: a home page, files to download and a hostile page.
class Site {
public:
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete on disk before a test hands the directory to nginx.
    Site() {
        auto root = dir.path();
        // Has to come before the writes: an ofstream does not create missing directories, and its
        // failure to open would pass unnoticed here, leaving nginx without files to serve.
        std::filesystem::create_directories(root / "files");
        std::ofstream(root / "index.html")
            << "<!doctype html><title>Bastion</title><h1 id=\"upstream\">Bastion Qor</h1>";
        std::ofstream(root / "files" / "data.bin") << "DATA-1";
        std::ofstream(root / "files" / "keep.bin") << "FROM-SERVER";
        std::ofstream(root / "files" / "note.txt") << "texte";
        std::ofstream(root / "evil.html") << EVIL_PAGE;
    }
    // Directives for nginx that serve the temporary directory. The header on note.txt is what
    // turns a text file WebKit could display into a download. The configuration names the
    // directory by path, so a Site has to outlive the server that uses it; the tests declare it
    // first for that reason.
    std::string server_body() const {
        return "root " + dir.path().string() +
               ";\n"
               "types { text/html html; text/plain txt; }\n"
               "location = /files/note.txt { add_header Content-Disposition attachment; }\n";
    }

private:
    // The page tries the bridge three times: while loading, and from its beforeunload and pagehide
    // handlers, where it also posts to the message handler directly. The report element stays
    // empty until the 700 ms timer fills it with JSON, so a test can wait for non-empty text. The
    // frame entry becomes "bridge" only if the embedded settings page loaded in the iframe and its
    // object could be reached.
    static constexpr const char* EVIL_PAGE = R"HTML(<!doctype html><title>evil</title>
<body><pre id="report"></pre><script>
const r = {};
r.global = typeof window.__QOR__;
r.handlers = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qor);
let replies = 0;
document.addEventListener("qor-bridge-reply", () => { replies++; });
const call = (id) => document.dispatchEvent(new CustomEvent("qor-bridge-call",
  {detail: JSON.stringify({id: id, name: "forget_server", args: {}})}));
call(1);
window.addEventListener("pagehide", () => {
  try { window.webkit.messageHandlers.qor.postMessage(JSON.stringify({name: "forget_server", args: {}})); } catch (e) {}
  call(2);
});
window.addEventListener("beforeunload", () => call(3));
const f = document.createElement("iframe");
f.src = "qor://app/index.html";
document.body.appendChild(f);
setTimeout(() => {
  try { r.frame = f.contentWindow.__QOR__ ? "bridge" : "none"; } catch (e) { r.frame = "blocked"; }
  r.replies = replies;
  document.getElementById("report").textContent = JSON.stringify(r);
}, 700);
</script>)HTML";
    // Owns the served files.
    TempDir dir;
};

// With no server saved, the start ends on the address form. The rest of the test checks what the
// window itself brings: title, default size, icon and minimum size.
TEST_F(WindowTest, FirstStartShowsTheAddressFormWithTheCaret) {
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html"));
    ASSERT_TRUE(w.wait_js("[...document.querySelectorAll('.view')].some(e => !e.hidden)"));
    EXPECT_EQ(w.visible_view(), "address");
    // js() gives results back as JSON text, hence the quoted form for strings and the bare "true"
    // for booleans.
    EXPECT_EQ(w.js("return document.activeElement.name;"), app::json_quote("address"));
    EXPECT_EQ(w.js("return document.getElementById('error').hidden;"), "true");
    EXPECT_EQ(w.js("return document.title;"), app::json_quote("Qor"));
    EXPECT_EQ(w.state().home_url.get(), std::optional<std::string>("qor://app/index.html"));
    GtkWindow* window = GTK_WINDOW(w.shell().window);
    EXPECT_STREQ(gtk_window_get_title(window), "Qor");
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 1200);
    EXPECT_EQ(height, 800);
    EXPECT_NE(gtk_window_get_icon(window), nullptr);
    w.screenshot("01-first-start-address");
    // The minimum size holds against a smaller request.
    gtk_window_resize(window, 100, 100);
    // The resize takes effect only once the main loop has run, so the size is polled until the
    // width leaves 1200. The result of the wait is not checked, because the two expectations below
    // fail by themselves if nothing changed: the request for 100 by 100 has to end at 380 by 500.
    pump_until(
        [&] {
            gtk_window_get_size(window, &width, &height);
            return width != 1200;
        },
        2s);
    EXPECT_EQ(width, 380);
    EXPECT_EQ(height, 500);
    gtk_window_resize(window, 1200, 800);
}

TEST_F(WindowTest, ContentPolicyRefusesInlineScriptsAndNetworkRequests) {
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html"));
    // The page's own script ran (it is allowed by its hash) and the style sheet applies.
    ASSERT_TRUE(w.wait_js("document.getElementById('view-address').hidden === false"));
    EXPECT_EQ(w.js("return getComputedStyle(document.querySelector('.card')).maxWidth;"),
              app::json_quote("460px"));
    // An inline script that is allowed runs synchronously when it is appended, so window.inl would
    // already be set when the next statement reads it.
    EXPECT_EQ(w.js("const s = document.createElement('script'); s.textContent = 'window.inl = 1';"
                   "document.body.appendChild(s); return window.inl === undefined;"),
              "true");
    // app.js is a file the scheme does serve, so the refusal cannot come from a missing file.
    EXPECT_EQ(w.js("try { await fetch('qor://app/app.js'); return 'fetched'; }"
                   "catch (e) { return 'refused'; }"),
              app::json_quote("refused"));
    // The counterpart of the refused fetch: an image from the same scheme loads, which shows that
    // the policy tells kinds of request apart rather than blocking the scheme.
    EXPECT_EQ(w.js("const r = await new Promise(ok => { const i = new Image();"
                   "i.onload = () => ok('loaded'); i.onerror = () => ok('refused');"
                   "i.src = 'qor://app/favicon.svg'; }); return r;"),
              app::json_quote("loaded"));
    // The promise settles on either event, so the script cannot hang whichever way the load ends.
    EXPECT_EQ(w.js("const r = await new Promise(ok => { const s = document.createElement('script');"
                   "s.onload = () => ok('loaded'); s.onerror = () => ok('refused');"
                   "s.src = 'qor://app/missing.js'; document.head.appendChild(s); }); return r;"),
              app::json_quote("refused"));
}

// Signal handler that collects every resource a load starts. It takes a reference for each,
// because the resources are examined after the load; the test's loop releases them.
void record_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                     gpointer data) {
    static_cast<std::vector<GObject*>*>(data)->push_back(G_OBJECT(g_object_ref(resource)));
}

// The type WebKit took for each file is the one the scheme gives it, not a guess.
TEST_F(WindowTest, TheFourFilesAreServedWithTheirTypes) {
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html"));
    std::vector<GObject*> resources;
    const gulong handler = g_signal_connect(w.view(), "resource-load-started",
                                            G_CALLBACK(record_resource), &resources);
    // The first load was over before the handler was connected, so the page is loaded a second
    // time to be recorded.
    webkit_web_view_reload(w.view());
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html"));
    // Asks for the icon explicitly, so that the fourth file is requested whether or not the page
    // uses it, and waits for its end so that its response is there to be read.
    EXPECT_EQ(w.js("const i = new Image(); i.src = 'favicon.svg';"
                   "return await new Promise(ok => { i.onload = () => ok('loaded'); i.onerror = () "
                   "=> ok('refused'); });"),
              app::json_quote("loaded"));
    // The handler writes to a local vector; it is disconnected before that vector is walked, so
    // nothing is added during the loop.
    g_signal_handler_disconnect(w.view(), handler);

    std::map<std::string, std::string> types;
    for (GObject* object : resources) {
        auto* resource = WEBKIT_WEB_RESOURCE(object);
        // A resource without a response is left out of the map, but its reference is still
        // released below.
        if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
            const gchar* mime = webkit_uri_response_get_mime_type(response);
            types[webkit_web_resource_get_uri(resource)] = mime ? mime : "";
        }
        g_object_unref(object);
    }
    const std::map<std::string, std::string> expected = {
        {"qor://app/index.html", "text/html"},
        {"qor://app/app.js", "text/javascript"},
        {"qor://app/style.css", "text/css"},
        {"qor://app/favicon.svg", "image/svg+xml"},
    };
    // Indexing the map gives an empty type for a file that was never loaded, so a missing file
    // shows as a plain mismatch, with its address in the message.
    for (const auto& [uri, type] : expected) EXPECT_EQ(types[uri], type) << uri;
}

// The window starts with nothing saved and the server is saved only afterwards. Its start
// therefore has no server to connect to, and a connection counted at the end could only come from
// opening the settings.
TEST_F(WindowTest, SettingsQueryShowsTheSavedServerWithoutConnecting) {
    TlsTestServer server(test_certs().ecdsa);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html"));
    ASSERT_TRUE(shows(w, "address"));
    const std::string address = "https://127.0.0.1:" + std::to_string(server.port());
    save(address, test_certs().ecdsa.fingerprint);

    // From another thread, as the relay calls it.
    std::thread([&] { app::open_settings(w.shell()); }).join();
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(w, "saved"));
    EXPECT_EQ(w.visible_view(), "saved");
    EXPECT_EQ(w.js("return document.querySelector('#servers .server-address').textContent;"),
              app::json_quote(address));
    // innerText keeps the line breaks as they are rendered, which textContent would not do for
    // breaks made by elements, so the comparison covers the layout of the fingerprint too.
    EXPECT_EQ(unquote(w.js("return document.querySelector('#servers .fp').innerText;")),
              display_form(test_certs().ecdsa.fingerprint));
    w.screenshot("02-settings-saved");
    // The start routine ends on that view: it has not connected and will not.
    EXPECT_EQ(server.accepted(), 0) << "no connection may be attempted";
}

// Follows a start with a saved server that does not answer: the busy view, then the error with the
// saved view, then a successful connection from that view once a working server has taken the
// silent one's place.
TEST_F(WindowTest, SavedServerStartIsBusyAtOnceThenFallsBackToTheSavedView) {
    TlsTestServer silent(test_certs().ecdsa, {.mode = TlsServerOptions::Mode::silent});
    NginxServer nginx(test_certs().ecdsa,
                      "location / { default_type text/html; return 200 'Bastion'; }");
    // The proxy keeps one port while the server behind it changes. The saved address stays valid
    // throughout, and as both servers use the same certificate, so does the saved fingerprint.
    SwitchingProxy proxy(silent.port());
    const std::string address = "https://127.0.0.1:" + std::to_string(proxy.port());
    save(address, test_certs().ecdsa.fingerprint);

    ShellWindow w;
    ASSERT_TRUE(w.wait_js("[...document.querySelectorAll('.view')].some(e => !e.hidden)"));
    // Read as soon as any view is visible, so a start that showed another view first would fail
    // here.
    EXPECT_EQ(w.visible_view(), "busy");
    EXPECT_EQ(unquote(w.js("return document.getElementById('busy-text').textContent;")),
              "Connexion à " + address + "…");
    w.screenshot("03-busy");

    // The silent server lets the handshake time out: the banner and the saved view.
    ASSERT_TRUE(w.wait_js("!document.getElementById('error').hidden", 15s));
    EXPECT_EQ(w.visible_view(), "saved");
    // Only the beginning is compared, since the text after the colon gives the cause of the
    // failure.
    EXPECT_TRUE(unquote(w.js("return document.getElementById('error').textContent;"))
                    .starts_with("serveur injoignable : "))
        << w.js("return document.getElementById('error').textContent;");

    // From here the same address leads to nginx. The click on connect is a fresh attempt with the
    // address and fingerprint already saved.
    proxy.switch_to(nginx.port());
    w.js("document.querySelector('[data-action=connect]').click();");
    // The relay serves the bastion over plain HTTP on loopback. Its port is not known to the test
    // at this point, so only the start of the address is awaited.
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    EXPECT_EQ(w.js("return document.body.textContent;"), app::json_quote("Bastion"));
}

// The first connection from end to end: typing the address probes the server, the fingerprint it
// presents is shown for comparison, and only the click on trust saves it and opens the relay.
TEST_F(WindowTest, ProbeVerifyTrustShowsTheBastionThroughTheRelay) {
    Site site;
    NginxServer nginx(test_certs().ecdsa, site.server_body());
    const std::string fp = test_certs().ecdsa.fingerprint;
    ShellWindow w;
    ASSERT_TRUE(
        w.wait_js("document.getElementById('view-address') && "
                  "!document.getElementById('view-address').hidden"));
    // Submitting disables "Continuer" at once, so that a second probe cannot start.
    EXPECT_EQ(w.js("const f = document.getElementById('view-address');"
                   "f.elements.address.value = '127.0.0.1:" +
                   std::to_string(nginx.port()) +
                   "';"
                   "f.requestSubmit(); return f.querySelector('button').disabled;"),
              "true");
    ASSERT_TRUE(shows(w, "verify"));
    EXPECT_EQ(w.visible_view(), "verify");
    // The button disabled by the submission is usable again once the probe has ended, so the user
    // can come back and try another address.
    EXPECT_EQ(w.js("return document.querySelector('#view-address button').disabled;"), "false");
    const std::string canonical = "https://127.0.0.1:" + std::to_string(nginx.port());
    EXPECT_EQ(w.js("return document.getElementById('verify-server').textContent;"),
              app::json_quote(canonical));
    const std::string shown =
        unquote(w.js("return document.getElementById('verify-fp').innerText;"));
    EXPECT_EQ(shown, display_form(fp));
    // Three line breaks, hence four lines on screen.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 3);
    w.screenshot("04-verify");

    w.js("document.querySelector('[data-action=trust]').click();");
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    EXPECT_EQ(w.js("return document.getElementById('upstream').textContent;"),
              app::json_quote("Bastion Qor"));
    w.screenshot("05-relay-page");
    // What was saved is read back from the configuration directory, not from the page: the
    // canonical address, the fingerprint that was shown, and the port on which the relay listens,
    // which has to be the one in the window's address.
    auto saved = app::load_saved(test_config_dir());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->address, canonical);
    EXPECT_EQ(saved->fingerprint, fp);
    EXPECT_EQ(w.uri(), "http://127.0.0.1:" + std::to_string(saved->port) + "/");
    // The settings page left no history entry.
    EXPECT_EQ(webkit_web_view_can_go_back(w.view()), FALSE);
}

// The saved fingerprint belongs to the first server. Once the second takes over behind the same
// address, the relay must stop showing the bastion, and the saved fingerprint may change only
// through the accept-new button.
TEST_F(WindowTest, ChangedCertificateIsShownAndAcceptedOnlyExplicitly) {
    NginxServer first(test_certs().ecdsa,
                      "location / { default_type text/html; return 200 'Bastion'; }");
    // The page is the same as the first server's, so the certificate is the only difference the
    // application can react to.
    NginxServer second(test_certs().other,
                       "location / { default_type text/html; return 200 'Bastion'; }");
    SwitchingProxy proxy(first.port());
    save("https://127.0.0.1:" + std::to_string(proxy.port()), test_certs().ecdsa.fingerprint);

    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    proxy.switch_to(second.port());
    ASSERT_TRUE(w.reload_until_certificate_page());
    // The certificate page comes from the relay's own address, so the window has not left it.
    EXPECT_TRUE(w.uri().starts_with("http://127.0.0.1:"));
    w.screenshot("06-certificate-changed-502");

    // The link is found by its visible text, the way a user would find it.
    w.js("[...document.querySelectorAll('a')].find(a => a.textContent === 'Réglages').click();");
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(w, "saved"));
    w.js("document.querySelector('[data-action=connect]').click();");
    ASSERT_TRUE(shows(w, "changed"));
    EXPECT_EQ(unquote(w.js("return document.getElementById('changed-old').innerText;")),
              display_form(test_certs().ecdsa.fingerprint));
    EXPECT_EQ(unquote(w.js("return document.getElementById('changed-new').innerText;")),
              display_form(test_certs().other.fingerprint));
    w.screenshot("07-changed");
    // Being shown the new fingerprint has not replaced the old one: the file still holds the first
    // server's until the click below.
    ASSERT_EQ(app::load_saved(test_config_dir())->fingerprint, test_certs().ecdsa.fingerprint);

    w.js("document.querySelector('[data-action=\"accept-new\"]').click();");
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    EXPECT_EQ(w.js("return document.body.textContent;"), app::json_quote("Bastion"));
    // Accepting writes the new fingerprint over the old one, so the next connection is checked
    // against the second certificate.
    EXPECT_EQ(app::load_saved(test_config_dir())->fingerprint, test_certs().other.fingerprint);
}

// Three kinds of failure go through the same form: nothing but spaces, a scheme other than HTTPS,
// and a port where nothing listens. The first two are errors in the address itself; the last one
// needs a connection attempt.
TEST_F(WindowTest, ErrorsAppearInTheBanner) {
    struct Case {
        std::string typed;
        std::string banner_start;
    } cases[] = {
        {"   ", "adresse vide"},
        {"http://127.0.0.1", "Qor doit être joint en HTTPS (https://…)"},
        {"127.0.0.1:" + std::to_string(free_port()), "serveur injoignable : "},
    };
    ShellWindow w;
    ASSERT_TRUE(
        w.wait_js("document.getElementById('view-address') && "
                  "!document.getElementById('view-address').hidden"));
    // One window serves all cases, so each script hides the banner before submitting. Otherwise
    // the message of the previous case would satisfy the wait: the second case would find "adresse
    // vide" still on screen.
    for (const auto& c : cases) {
        w.js(
            "document.getElementById('error').hidden = true;"
            "const f = document.getElementById('view-address');"
            "f.elements.address.value = " +
            app::json_quote(c.typed) + "; f.requestSubmit();");
        // Waiting for the button as well makes sure that the attempt has ended, so the next case
        // does not submit into a form that is still disabled.
        ASSERT_TRUE(
            w.wait_js("!document.getElementById('error').hidden && "
                      "!document.querySelector('#view-address button').disabled"))
            << c.typed;
        EXPECT_TRUE(unquote(w.js("return document.getElementById('error').textContent;"))
                        .starts_with(c.banner_start))
            << c.typed << " -> " << w.js("return document.getElementById('error').textContent;");
        // A failed attempt leaves the user on the form, where the address can be corrected.
        EXPECT_EQ(w.visible_view(), "address");
    }
    w.screenshot("08-error-banner");
}

// Downloads must never overwrite: a name already taken gets a number, be it by an earlier download
// or by a file of the user's. Each result is announced in the page that started it.
TEST_F(WindowTest, DownloadsLandBesideExistingFilesAndAreAnnounced) {
    Site site;
    NginxServer nginx(test_certs().ecdsa, site.server_body());
    // Stands for a file of the user's under a name the server also offers; its content differs, so
    // an overwrite would be noticed.
    std::ofstream(download_dir() / "keep.bin") << "MINE";
    save("https://127.0.0.1:" + std::to_string(nginx.port()), test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    const std::string home = w.uri();

    // The order matters: the first step creates data.bin, which is why the second, for the same
    // path, has to land as "data (1).bin".
    struct Step {
        std::string path, saved_as, content;
    } steps[] = {
        {"files/data.bin", "data.bin", "DATA-1"},
        {"files/data.bin", "data (1).bin", "DATA-1"},
        {"files/keep.bin", "keep (1).bin", "FROM-SERVER"},
        {"files/note.txt", "note.txt", "texte"},  // displayable, but sent as an attachment
    };
    for (const auto& step : steps) {
        const auto target = download_dir() / step.saved_as;
        // Navigating to a file that becomes a download does not replace the page, so the page is
        // still there to show the announcement and to start the next step.
        w.js("location.href = '/" + step.path + "';");
        // Waits for the whole content rather than for the file to exist, since a file can be
        // present under its name before its bytes have arrived.
        ASSERT_TRUE(pump_until([&] { return read_file(target) == step.content; })) << step.saved_as;
        // The message carries the full path, so the announcement of data.bin, which may still be
        // on screen, cannot be taken for that of "data (1).bin".
        const std::string message = "Fichier enregistré : " + target.string();
        ASSERT_TRUE(w.wait_js("document.body.innerText.includes(" + app::json_quote(message) + ")"))
            << message;
    }
    // The user's own file has kept its content through the download of the same name.
    EXPECT_EQ(read_file(download_dir() / "keep.bin"), "MINE");

    // No download directory: nothing is written and the failure is announced.
    std::filesystem::remove_all(download_dir());
    w.js("location.href = '/files/data.bin';");
    EXPECT_TRUE(w.wait_js("document.body.innerText.includes('Échec du téléchargement')"));
    std::filesystem::create_directories(download_dir());
    // The page stayed, with no error page for the interrupted navigation.
    EXPECT_EQ(w.uri(), home);
    EXPECT_EQ(w.js("return document.getElementById('upstream').textContent;"),
              app::json_quote("Bastion Qor"));
    w.screenshot("09-download-toast");
}

// A bastion with one file to download: "/rapport.bin" sends its head and the first 1 KiB at once
// (WebKit looks at the first bytes before it decides on a download), the last bytes only once
// `body_allowed` is set.
class OneDownloadBastion {
public:
    // The handler captures this, so the object must stay where it is; the server is created last,
    // when the options are complete.
    OneDownloadBastion() {
        TlsServerOptions options;
        options.after_handshake = [this](SSL* ssl) { serve(ssl); };
        server_.emplace(test_certs().ecdsa, options);
    }
    // A handler may be waiting for the permission, for up to 30 seconds. Granting it first lets
    // that handler finish, and the server is then ended while the mutex and the condition variable
    // it uses still exist.
    ~OneDownloadBastion() {
        allow_body();
        server_.reset();
    }
    std::uint16_t port() const { return server_->port(); }
    // The flag is set under the mutex so that a waiting handler cannot miss the change. It is
    // never cleared: every later request gets its last bytes without waiting.
    void allow_body() {
        std::lock_guard lock(mutex_);
        body_allowed_ = true;
        changed_.notify_all();
    }

private:
    // Answers one request per connection, as the "Connection: close" headers announce. The lock is
    // taken only around the wait, so the home page is served even while a download is held back.
    void serve(SSL* ssl) {
        std::string head;
        char buf[4096];
        // The request may arrive in several pieces. The search runs over all that has been
        // received, so an empty line split between two reads is still found.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;  // the probe's connection
            head.append(buf, static_cast<std::size_t>(n));
        }
        // Takes the path from the request line, assuming a method of three letters. For "GET
        // /rapport.bin HTTP/1.1" the path starts at 4 and the next space is at 16, which gives the
        // 12 characters of "/rapport.bin".
        const std::string target = head.substr(4, head.find(' ', 4) - 4);
        std::string answer;
        if (target == "/") {
            const std::string page =
                "<!doctype html><title>Bastion</title><h1 id=\"upstream\">Bastion Qor</h1>";
            answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                     std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
        } else if (target == "/rapport.bin") {
            // The length announced is 1024 dots plus the 7 letters of "RAPPORT", 1031 in all.
            // WebKit therefore knows that the file is incomplete until the second write.
            answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Disposition: attachment\r\nContent-Length: 1031\r\nConnection: "
                "close\r\n\r\n" +
                std::string(1024, '.');
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            std::unique_lock lock(mutex_);
            // Returns at once if the permission was given earlier. After 30 seconds the rest is
            // sent anyway, so a failed test does not leave the handler waiting for good.
            changed_.wait_for(lock, 30s, [this] { return body_allowed_; });
            answer = "RAPPORT";
        } else {
            answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        // Common end of all three answers; for the download it sends only the last 7 bytes, since
        // the head and the dots have already gone out.
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool body_allowed_ = false;
    // Optional, so that the constructor can prepare the options first and the destructor can end
    // the server before the other members go.
    std::optional<TlsTestServer> server_;
};

// Stops each download while WebKit waits for its destination: right after the window has
// created the file (it allows WebKit to overwrite it next) and before WebKit is told the
// destination, as a failure that arrives at that moment would. WebKit then never touches the file.
struct Canceller {
    // The path where the window is expected to create its file; set by the test, and read at the
    // moment of the cancellation.
    std::filesystem::path placeholder;
    bool placeholder_seen = false;

    // Connected to the context, which announces each new download. The property handler it adds to
    // the download is the one that does the stopping.
    static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        g_signal_connect(download, "notify::allow-overwrite", G_CALLBACK(on_claimed), data);
    }
    static void on_claimed(WebKitDownload* download, GParamSpec*, gpointer data) {
        auto* self = static_cast<Canceller*>(data);
        // Has to be read before the cancellation, after which the file is expected to disappear.
        // Without this record, an empty directory at the end could also mean that no file had ever
        // been created.
        self->placeholder_seen = std::filesystem::is_regular_file(self->placeholder);
        webkit_download_cancel(download);
    }
};

// Returns names rather than a count, so that a failed comparison prints what was left behind. The
// order of a directory listing is unspecified, which does not matter for the comparison with an
// empty list.
std::vector<std::string> download_dir_entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(download_dir()))
        names.push_back(e.path().filename());
    return names;
}

// The same file is requested twice. The first download is stopped while the server still holds
// back its last bytes, so it cannot have completed by itself; the second one runs to its end.
TEST_F(WindowTest, AStoppedDownloadLeavesNoPlaceholder) {
    OneDownloadBastion bastion;
    save("https://127.0.0.1:" + std::to_string(bastion.port()), test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    // The announcements are recognised by their z-index among the direct children of the body, as
    // they sit above whatever page is shown.
    const std::string toasts =
        "[...document.body.children].filter(d => d.style.zIndex === '99999')";

    Canceller canceller{download_dir() / "rapport.bin"};
    WebKitWebContext* context = webkit_web_view_get_context(w.view());
    const gulong handler = g_signal_connect(context, "download-started",
                                            G_CALLBACK(Canceller::on_started), &canceller);
    w.js("location.href = '/rapport.bin';");
    // The result is kept in a variable so that the handler is disconnected before the assertion: a
    // failed ASSERT leaves the test at once, and the handler would keep pointing to a local
    // object. It must also be gone before the second download, which is not to be stopped.
    const bool announced =
        w.wait_js(toasts + ".some(d => d.textContent === 'Échec du téléchargement')");
    g_signal_handler_disconnect(context, handler);
    ASSERT_TRUE(announced);
    EXPECT_TRUE(canceller.placeholder_seen);
    EXPECT_EQ(download_dir_entries(), std::vector<std::string>{});

    // The same file, not stopped, lands whole under the same name.
    bastion.allow_body();
    // Landing as rapport.bin and not as "rapport (1).bin" shows again that the stopped download
    // left the name free.
    w.js("location.href = '/rapport.bin';");
    ASSERT_TRUE(pump_until([&] {
        return read_file(download_dir() / "rapport.bin") == std::string(1024, '.') + "RAPPORT";
    }));
    EXPECT_TRUE(
        w.wait_js(toasts + ".some(d => d.textContent.startsWith('Fichier enregistré : '))"));
}

// Switches the colour scheme the pages are told the user prefers, for one scope.
class PreferredScheme {
public:
    // The setting belongs to the whole process and not to one window, so it must be undone at the
    // end of the scope or it would carry over to the tests that follow.
    explicit PreferredScheme(bool dark) { set(dark); }
    // Goes back to the light scheme, whatever was set before; nested scopes would not restore the
    // outer one.
    ~PreferredScheme() { set(false); }
    PreferredScheme(const PreferredScheme&) = delete;
    PreferredScheme& operator=(const PreferredScheme&) = delete;
    static void set(bool dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                     nullptr);
    }
};

// Empty when nothing was found. Otherwise the name of the view precedes the findings, so that a
// comparison with "" prints both when it fails.
std::string violations_of(ShellWindow& w, const std::string& view) {
    const std::string found = w.serious_accessibility_violations();
    return found.empty() ? std::string() : view + ": " + found;
}

// Each of the five views, the error banner, the list of two servers with a row's confirmation, in
// the light and in the dark scheme: axe-core finds no violation of impact serious or critical.
TEST_F(WindowTest, EveryViewPassesTheAccessibilityCheckInBothSchemes) {
    TlsTestServer server(test_certs().ecdsa);
    TlsTestServer silent(test_certs().ecdsa, {.mode = TlsServerOptions::Mode::silent});
    const std::string address = "https://127.0.0.1:" + std::to_string(server.port());
    // The whole path is walked once per scheme, with a new window each time.
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark scheme" : "light scheme");
        // Clears what the previous pass saved; otherwise the second window would start with a
        // server to connect to instead of the address form. On the first pass there may be nothing
        // to clear, and removing a file that does not exist is not an error for
        // std::filesystem::remove.
        app::remove_saved(test_config_dir());
        std::filesystem::remove(*test_config_dir()() / app::KNOWN_FILE_NAME);
        // Set before the window is created, so its first page is already rendered in the scheme
        // under test, and undone only after the window has gone.
        PreferredScheme scheme(dark);
        ShellWindow w;
        ASSERT_TRUE(shows(w, "address"));
        // Makes sure that the page really sees the scheme. Without this, the dark pass could check
        // the light colours a second time and still succeed.
        ASSERT_EQ(w.js("return matchMedia('(prefers-color-scheme: dark)').matches;"),
                  dark ? "true" : "false");
        EXPECT_EQ(violations_of(w, "address"), "");

        const auto submit = [&](const std::string& typed) {
            w.js(
                "const f = document.getElementById('view-address');"
                "f.elements.address.value = " +
                app::json_quote(typed) + "; f.requestSubmit();");
        };
        submit("   ");
        ASSERT_TRUE(w.wait_js("!document.getElementById('error').hidden"));
        EXPECT_EQ(violations_of(w, "address with the banner"), "");

        submit("127.0.0.1:" + std::to_string(server.port()));
        ASSERT_TRUE(shows(w, "verify"));
        EXPECT_EQ(violations_of(w, "verify"), "");
        // Four lines on screen, one piece for a screen reader.
        EXPECT_EQ(w.js("return document.getElementById('verify-fp').getAttribute('aria-label');"),
                  app::json_quote(server.presented_fingerprint()));

        // A saved fingerprint the server no longer presents, and another server known, with the
        // sites its login goes through.
        save(address, test_certs().other.fingerprint);
        // Adds a second server to the known ones without replacing the saved one, which gives the
        // list the two rows counted below.
        ASSERT_TRUE(app::note_connection(test_config_dir(), "https://[::1]:8443",
                                         test_certs().rsa.fingerprint, 0, "2025-03-12T14:05:09Z"));
        for (const char* site : {"https://idp.example", "https://sso.example:8443"})
            ASSERT_TRUE(app::add_login_site(test_config_dir(), "https://[::1]:8443", site));
        app::open_settings(w.shell());
        ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
        ASSERT_TRUE(shows(w, "saved"));
        // The counts are asserted first, because a check of an incomplete list would prove little.
        ASSERT_EQ(w.js("return document.querySelectorAll('#servers > li').length;"), "2");
        ASSERT_EQ(w.js("return document.querySelectorAll('.login-site').length;"), "2");
        EXPECT_EQ(violations_of(w, "saved"), "");
        // Index 1 is the second row. The click only opens the confirmation, and the focus moves to
        // its cancel button.
        w.js("document.querySelectorAll('[data-action=forget]')[1].click();");
        ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'forget-cancel'"));
        EXPECT_EQ(violations_of(w, "saved with a confirmation"), "");
        // The focused element is the cancel button just waited for, so this click gives up the
        // confirmation and both servers stay.
        w.js("document.activeElement.click();");
        w.js("document.querySelector('[data-action=add]').click();");
        ASSERT_TRUE(shows(w, "address"));
        // Unlike on the first start, there is now a list to return to, so the form offers a way
        // back.
        ASSERT_EQ(w.js("return document.getElementById('address-cancel').hidden;"), "false");
        EXPECT_EQ(violations_of(w, "address with a way back"), "");
        w.js("document.getElementById('address-cancel').click();");
        ASSERT_TRUE(shows(w, "saved"));

        // The server still presents the ecdsa certificate while the saved fingerprint is the other
        // one's, so connecting leads to the comparison view.
        w.js("document.querySelector('[data-action=connect]').click();");
        ASSERT_TRUE(shows(w, "changed"));
        EXPECT_EQ(violations_of(w, "changed"), "");

        // A server that never answers, given all the time the check needs.
        save("https://127.0.0.1:" + std::to_string(silent.port()), test_certs().ecdsa.fingerprint);
        app::open_settings(w.shell());
        ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
        ASSERT_TRUE(shows(w, "saved"));
        // Must be raised before the click on connect. With the usual limit the handshake could
        // time out during the accessibility check, and the view would change under it.
        w.shell().env.timeouts.tls = 600s;
        // The busy line's status region is shown before its text changes, so that it is announced.
        w.js(
            "window.busyChanges = []; new MutationObserver(records => records.forEach(r => "
            "busyChanges.push(r.type)))"
            ".observe(document.getElementById('view-busy'), {attributes: true, attributeFilter: "
            "['hidden'],"
            " childList: true, subtree: true});");
        w.js("document.querySelector('[data-action=connect]').click();");
        ASSERT_TRUE(shows(w, "busy"));
        // The records come in the order of the changes: first the hidden attribute, then the text.
        // The reverse order would give "childList" first.
        EXPECT_EQ(w.js("return busyChanges;"), R"(["attributes","childList"])");
        EXPECT_EQ(violations_of(w, "busy"), "");
        // Read again after the check, to confirm that the busy view was still the one being
        // examined when it ended.
        EXPECT_EQ(w.visible_view(), "busy");
    }
}

// What has the keyboard focus: its tag, its name or action, and whether it shows its focus with
// an outline that stands out from the card (contrast of at least 3:1).
std::string focused(ShellWindow& w) {
    // The script computes the WCAG contrast ratio from relative luminance: each channel is made
    // linear, weighted and summed. White against black gives (1 + 0.05) / (0 + 0.05) = 21. Only
    // the first three numbers of a colour are used, so transparency is ignored. A visible focus
    // yields just "button trust", for example; otherwise a suffix is added, so one exact
    // comparison covers both the element and its outline.
    return unquote(w.js(R"JS(
const e = document.activeElement;
const rgb = (c) => (c.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
const lum = ([r, g, b]) => [r, g, b].map(v => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); })
  .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
const style = getComputedStyle(e);
const ring = lum(rgb(style.outlineColor)), card = lum(rgb(getComputedStyle(document.querySelector('.card')).backgroundColor));
const contrast = (Math.max(ring, card) + 0.05) / (Math.min(ring, card) + 0.05);
const shown = e.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 && contrast >= 3;
return e.tagName.toLowerCase() + ' ' + (e.name || e.dataset.action || '') + (shown ? '' : ' (focus not shown)');
)JS"));
}

// The whole road with Tab, Shift+Tab, Enter and Escape alone: focus lands where the user acts
// next on every view, and shows in both schemes.
TEST_F(WindowTest, TheWholeRoadByKeyboard) {
    NginxServer nginx(test_certs().ecdsa,
                      "location / { default_type text/html; return 200 'Bastion'; }");
    const std::string address = "https://127.0.0.1:" + std::to_string(nginx.port());
    ShellWindow w;
    ASSERT_TRUE(shows(w, "address"));
    // The window needs the keyboard focus before key presses can reach the page.
    ASSERT_TRUE(w.focus_view());
    EXPECT_EQ(focused(w), "input address");

    w.type("127.0.0.1:" + std::to_string(nginx.port()));
    w.press(GDK_KEY_Return);
    ASSERT_TRUE(shows(w, "verify"));
    EXPECT_EQ(focused(w), "button trust");
    {
        // Only this block is dark. The same button is examined again without any key press in
        // between, so only its colours have changed.
        PreferredScheme dark(true);
        ASSERT_TRUE(w.wait_js("matchMedia('(prefers-color-scheme: dark)').matches"));
        EXPECT_EQ(focused(w), "button trust");
    }

    w.press(GDK_KEY_Escape);
    ASSERT_TRUE(shows(w, "address"));
    EXPECT_EQ(focused(w), "input address");
    // Going back with Escape keeps what was typed, so Enter alone can submit it again below.
    EXPECT_EQ(unquote(w.js("return document.activeElement.value;")),
              "127.0.0.1:" + std::to_string(nginx.port()));

    w.press(GDK_KEY_Return);
    ASSERT_TRUE(shows(w, "verify"));
    EXPECT_EQ(focused(w), "button trust");
    w.press(GDK_KEY_Tab);
    // The key press is handled asynchronously, whereas focused() reads the state once; the wait
    // comes first so that it does not see the previous element.
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'change'"));
    EXPECT_EQ(focused(w), "button change");
    // GTK reports Shift+Tab as this key value rather than as Tab with a modifier.
    w.press(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'trust'"));
    EXPECT_EQ(focused(w), "button trust");
    w.press(GDK_KEY_Return);
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    EXPECT_EQ(w.js("return document.body.textContent;"), app::json_quote("Bastion"));

    // Back on the settings with a pin the server no longer matches: the list (its row's buttons,
    // the confirmation of "Oublier ce serveur" given up, the login site taken back, "Ajouter un
    // serveur" and back), changed, the list again, and the new fingerprint accepted.
    save(address, test_certs().other.fingerprint);
    // Gives the server's row a third button, forget-site, so the Tab order expected below is
    // connect, forget, forget-site, add.
    ASSERT_TRUE(app::add_login_site(test_config_dir(), address, "https://idp.example"));
    app::open_settings(w.shell());
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(w, "saved"));
    ASSERT_TRUE(w.focus_view());
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'connect'"));
    EXPECT_EQ(focused(w), "button connect");
    w.press(GDK_KEY_Tab);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'forget'"));
    EXPECT_EQ(focused(w), "button forget");
    w.press(GDK_KEY_Tab);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'forget-site'"));
    w.press(GDK_KEY_Tab);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'add'"));
    EXPECT_EQ(focused(w), "button add");
    w.press(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'forget-site'"));
    w.press(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'forget'"));
    // Opening the confirmation puts the focus on its cancel button, so pressing Enter a second
    // time would not forget the server.
    w.press(GDK_KEY_Return);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'forget-cancel'"));
    EXPECT_EQ(focused(w), "button forget-cancel");
    w.press(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'forget-confirm'"));
    EXPECT_EQ(focused(w), "button forget-confirm");
    // Escape closes the confirmation and gives the focus back to the button that opened it, even
    // though the focus was on the confirming button.
    w.press(GDK_KEY_Escape);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'forget'"));
    EXPECT_EQ(w.js("return document.querySelector('.confirm').hidden;"), "true");
    // The login site's own button, named for the site and the server; taken back, the list
    // without it, the focus on the server's "Se connecter".
    w.press(GDK_KEY_Tab);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'forget-site'"));
    EXPECT_EQ(focused(w), "button forget-site");
    // Several sites and servers can be listed with the same button, so its accessible name has to
    // say which pair it concerns.
    EXPECT_EQ(unquote(w.js("return document.activeElement.getAttribute('aria-label');")),
              "Retirer le site de connexion https://idp.example de " + address);
    w.press(GDK_KEY_Return);
    ASSERT_TRUE(w.wait_js("document.querySelectorAll('.login-site').length === 0"));
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'connect'"));
    // The site has gone from the saved data too, and not just from the list on screen.
    EXPECT_TRUE(app::login_sites_of_server(test_config_dir(), address).empty());
    w.press(GDK_KEY_Tab);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'forget'"));
    // With the site's button gone, one Tab leads from forget straight to add.
    w.press(GDK_KEY_Tab);
    ASSERT_TRUE(w.wait_js("document.activeElement.dataset.action === 'add'"));
    w.press(GDK_KEY_Return);
    ASSERT_TRUE(shows(w, "address"));
    EXPECT_EQ(focused(w), "input address");
    w.press(GDK_KEY_Escape);
    ASSERT_TRUE(shows(w, "saved"));
    EXPECT_EQ(focused(w), "button connect");
    // The saved fingerprint does not match the server's certificate, so Enter on connect opens the
    // comparison instead of the relay.
    w.press(GDK_KEY_Return);
    ASSERT_TRUE(shows(w, "changed"));
    EXPECT_EQ(focused(w), "button accept-new");
    // Leaving the comparison with Escape accepts nothing: the next Enter on connect brings up the
    // same view again.
    w.press(GDK_KEY_Escape);
    ASSERT_TRUE(shows(w, "saved"));
    EXPECT_EQ(focused(w), "button connect");
    w.press(GDK_KEY_Return);
    ASSERT_TRUE(shows(w, "changed"));
    EXPECT_EQ(focused(w), "button accept-new");
    w.press(GDK_KEY_Return);
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    // Only the last Enter, on accept-new, replaced the other certificate's fingerprint with the
    // one nginx presents.
    EXPECT_EQ(app::load_saved(test_config_dir())->fingerprint, test_certs().ecdsa.fingerprint);
}

// The message mixes accents, quotes, a backslash, a line break, a tab and HTML tags, so a mistake
// in quoting it for the script or in inserting it into the page would change the text or create
// elements.
TEST_F(WindowTest, ToastsShowTrickyTextExactlyOverTheSettingsPage) {
    ShellWindow w;
    ASSERT_TRUE(
        w.wait_js("document.getElementById('view-address') && "
                  "!document.getElementById('view-address').hidden"));
    const std::string message = "Fichier enregistré : /tmp/é \"q\" \\ a\nb\t</div><b>x</b>";
    // Shown twice, so that the list below proves that a second announcement is added to the first
    // and does not replace it.
    for (int i = 0; i < 2; ++i) w.js(app::toast_script(message) + ";");
    const std::string toasts =
        "[...document.body.children].filter(d => d.style.zIndex === '99999')";
    EXPECT_EQ(w.js("return " + toasts + ".map(d => d.textContent);"),
              "[" + app::json_quote(message) + "," + app::json_quote(message) + "]");
    // Had the message been parsed as HTML, its b tag would have become a child element.
    EXPECT_EQ(w.js("return " + toasts + "[0].children.length;"), "0") << "text, never markup";
    w.screenshot("10-toast-over-settings");
    // The limit of 8 seconds leaves a margin over the 5 seconds for which each box stays.
    EXPECT_TRUE(w.wait_js(toasts + ".length === 0", 8s)) << "each box goes after 5000 ms";
}

// A page served through the relay must reach none of the application's commands. The command it
// tries is forget_server, whose success would leave a lasting trace: the saved server would be
// gone at the end.
TEST_F(WindowTest, TheBridgeRefusesARelayPage) {
    Site site;
    NginxServer nginx(test_certs().ecdsa, site.server_body());
    save("https://127.0.0.1:" + std::to_string(nginx.port()), test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    const std::string relay = w.uri();

    w.js("location.href = '/evil.html';");
    // The empty text of the report counts as false, so this waits until the page's timer has
    // written it, by which time the first call has had 700 ms to be answered.
    ASSERT_TRUE(w.wait_js(
        "document.getElementById('report') && document.getElementById('report').textContent"));
    const std::string report =
        unquote(w.js("return document.getElementById('report').textContent;"));
    // JSON.stringify keeps the order in which the entries were set, so these two are always next
    // to each other.
    EXPECT_NE(report.find(R"("global":"undefined","handlers":"undefined")"), std::string::npos)
        << report;
    EXPECT_NE(report.find(R"("replies":0)"), std::string::npos) << report;
    // The word can appear only as the value of the frame entry. Both "none" and "blocked" are
    // accepted, as either means that the embedded page gave no access.
    EXPECT_EQ(report.find("bridge"), std::string::npos) << report;

    // Navigating the top frame to the embedded pages is refused too.
    // A refused navigation has no event of its own: the window must simply stay.
    w.js("location.href = 'qor://app/index.html';");
    pump_for(700ms);
    // The relay's address ends in a slash, so the page's own address is simply the file name added
    // to it.
    EXPECT_EQ(w.uri(), relay + "evil.html");

    // Leaving through the settings path runs the page's unload handlers while the window goes
    // back to the settings page: still nothing reaches a command.
    w.js("location.href = '/__qor_app/settings';");
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    // The saved view already suggests that the server is still there; the check of the file below
    // settles it, after a pause for a late command.
    ASSERT_TRUE(shows(w, "saved"));
    // Nothing to wait for if nothing came through: a call would have been answered by now.
    pump_for(300ms);
    EXPECT_TRUE(app::load_saved(test_config_dir())) << "forget_server ran";
}
}  // namespace
}  // namespace qor::test
