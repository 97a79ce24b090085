// The real window under Xvfb with two servers: what one server's pages leave behind (cookies,
// storage, cached scripts) never reaches the other's, across a restart too, and nothing is left
// of a server the user forgets. The pages run in the engine's sandbox.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/sandbox_notice.hpp"
#include "src/web_contexts.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

// A server named by `tag`: its home page sets the session cookie and another one, reports what
// the page could read of the storage and cookies before it keeps its own item in localStorage and
// a database in IndexedDB, runs /app.js, served to be cached for an hour, and opens itself in a
// new window from a link. Every request is logged with the cookies it came with.
class TaggedSite {
public:
    explicit TaggedSite(const std::string& tag) {
        std::ofstream(dir_.path() / "index.html")
            << "<!doctype html><html lang=\"fr\"><title>" << tag << "</title><h1>" << tag
            << "</h1><script>\n"
               "window.found = {storage: JSON.stringify(Object.assign({}, localStorage)),"
               " cookies: document.cookie};\n"
               "localStorage.setItem('owner-"
            << tag << "', '" << tag
            << "');\n"
               "indexedDB.open('db-"
            << tag
            << "').onsuccess = (e) => { e.target.result.close(); window.kept = true; };\n"
               "</script><script src=\"/app.js\"></script>"
               "<a id=\"again\" href=\"/\" target=\"_blank\">Encore</a>";
        std::ofstream(dir_.path() / "app.js") << "window.scriptFrom = '" << tag << "';\n";
        server_body_ = "root " + dir_.path().string() +
                       ";\n"
                       "types { text/html html; text/javascript js; }\n"
                       "access_log " +
                       (dir_.path() / "requests.log").string() +
                       " requests;\n"
                       "location = /index.html {\n"
                       "  add_header Set-Cookie \"__Host-qor_session=" +
                       tag +
                       "-SESSION; Path=/; Secure; HttpOnly\";\n"
                       "  add_header Set-Cookie \"theme=" +
                       tag +
                       "-THEME; Path=/\";\n"
                       "}\n"
                       "location = /app.js { add_header Cache-Control \"max-age=3600\"; }\n";
    }
    const std::string& server_body() const { return server_body_; }
    static NginxOptions options() {
        NginxOptions options;
        options.http_extra = "log_format requests '$request_uri [$http_cookie]';";
        return options;
    }

    // The requests logged so far, one "TARGET [COOKIES]" each ("[-]" without cookies).
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir_.path() / "requests.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    TempDir dir_;
    std::string server_body_;
};

std::size_t count_of(const std::vector<std::string>& requests, const std::string& path) {
    return std::count_if(requests.begin(), requests.end(),
                         [&](const std::string& r) { return r.starts_with(path + " "); });
}

bool mentions(const std::vector<std::string>& requests, const std::string& text) {
    return std::any_of(requests.begin(), requests.end(),
                       [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

std::vector<std::string> since(const std::vector<std::string>& now, std::size_t before) {
    return {now.begin() + static_cast<std::ptrdiff_t>(std::min(before, now.size())), now.end()};
}

std::string address_of(const NginxServer& server) {
    return "https://127.0.0.1:" + std::to_string(server.port());
}

std::uint16_t relay_port(ShellWindow& w) {
    auto page = app::running_relay_page(w.state());
    return page ? static_cast<std::uint16_t>(std::stoi(page->url.substr(17))) : 0;
}

// The home page of a server has loaded in the window and run its script.
bool home_shown(ShellWindow& w) {
    return w.wait_loaded("http://127.0.0.1:") &&
           w.wait_js("window.scriptFrom !== undefined && window.kept === true");
}

// What the home page found when it loaded, and whose script it ran.
std::string found_storage(ShellWindow& w) {
    return unquote(w.js("return window.found.storage;"));
}
std::string found_cookies(ShellWindow& w) {
    return unquote(w.js("return window.found.cookies;"));
}
std::string script_from(ShellWindow& w) {
    return unquote(w.js("return window.scriptFrom;"));
}
std::string databases(ShellWindow& w) {
    return w.js("return (await indexedDB.databases()).map(d => d.name).sort();");
}

// Back to the settings, "Ajouter un serveur" and the address typed: the way a user goes to another
// server. A new one's fingerprint is trusted; a known one's pin is checked, never asked for again.
void type_server(ShellWindow& w, const std::string& typed, bool known) {
    app::open_settings(w.shell());
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(w, "saved"));
    w.js("document.querySelector('[data-action=add]').click();");
    ASSERT_TRUE(shows(w, "address"));
    w.js("const f = document.getElementById('view-address'); f.elements.address.value = " +
         app::json_quote(typed) + "; f.requestSubmit();");
    if (known) return;
    ASSERT_TRUE(shows(w, "verify"));
    w.js("document.querySelector('[data-action=trust]').click();");
}

// The button of the server's row in the list ("connect", "forget"), by its name for a screen
// reader.
std::string row_button(const std::string& action, const std::string& server) {
    const std::string name =
        action == "connect" ? "Se connecter à " + server : "Oublier ce serveur\u00a0: " + server;
    return "[...document.querySelectorAll('#servers [data-action=" + action +
           "]')].find(b => b.getAttribute('aria-label') === " + app::json_quote(name) + ")";
}

// Back to the settings and "Se connecter" on the server's row.
void connect_listed(ShellWindow& w, const std::string& server) {
    app::open_settings(w.shell());
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(w, "saved"));
    ASSERT_EQ(w.js("return " + row_button("connect", server) + " !== undefined;"), "true")
        << server;
    w.js(row_button("connect", server) + ".click();");
}

// The resources the engine keeps in the server's disk cache.
std::size_t cached_records(const std::string& server) {
    std::size_t n = 0;
    std::error_code ec;
    const auto cache = app::server_data_dirs(server).cache;
    for (auto it = std::filesystem::recursive_directory_iterator(cache, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().parent_path().filename() == "Resource") ++n;
    }
    return n;
}

bool present(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

TEST_F(WindowTest, EachServerKeepsItsOwnWebData) {
    TaggedSite site_a("A"), site_b("B");
    NginxServer a(test_certs().ecdsa, site_a.server_body(), TaggedSite::options());
    NginxServer b(test_certs().other, site_b.server_body(), TaggedSite::options());
    save(address_of(a), test_certs().ecdsa.fingerprint);

    std::optional<ShellWindow> w;
    w.emplace();
    ASSERT_TRUE(home_shown(*w));
    EXPECT_EQ(script_from(*w), "A");
    const std::uint16_t port = relay_port(*w);
    ASSERT_NE(port, 0);
    // A's cookies go back to A: the session under its server-side name, and the other one.
    ASSERT_TRUE(pump_until([&] { return count_of(site_a.requests(), "/app.js") == 1; }));
    EXPECT_TRUE(mentions(site_a.requests(), "__Host-qor_session=A-SESSION; theme=A-THEME"))
        << site_a.requests().back();

    // A second window on A, which must not outlive A's turn.
    auto& windows = w->shell().windows;
    activate(*w, "again");
    ASSERT_TRUE(pump_until([&] { return windows.size() == 2; }));

    // B, known with the port A's relay has now: B's pages are then at A's very origin, and only
    // the separation of the web data keeps them apart.
    ASSERT_TRUE(
        app::write_saved(test_config_dir(), {address_of(b), test_certs().other.fingerprint, port}));
    connect_listed(*w, address_of(b));
    ASSERT_TRUE(home_shown(*w));
    ASSERT_EQ(relay_port(*w), port) << "B's relay took A's port";
    EXPECT_EQ(windows.size(), 1u) << "A's second window is closed";
    EXPECT_EQ(script_from(*w), "B");
    EXPECT_EQ(found_storage(*w), "{}");
    EXPECT_EQ(found_cookies(*w), "theme=B-THEME") << "only the one B's page has just set";
    EXPECT_EQ(databases(*w), R"(["db-B"])");
    EXPECT_EQ(count_of(site_b.requests(), "/app.js"), 1u) << "B's script came from B";
    EXPECT_FALSE(mentions(site_b.requests(), "A-SESSION"));
    EXPECT_FALSE(mentions(site_b.requests(), "A-THEME"));

    // Back to A, its address typed: its session is there again, and none of B's cookies go to A.
    const std::size_t a_before = site_a.requests().size();
    type_server(*w, "127.0.0.1:" + std::to_string(a.port()), true);
    ASSERT_TRUE(home_shown(*w));
    EXPECT_EQ(script_from(*w), "A");
    const auto back_on_a = since(site_a.requests(), a_before);
    ASSERT_FALSE(back_on_a.empty());
    EXPECT_NE(back_on_a.front().find("__Host-qor_session=A-SESSION"), std::string::npos)
        << back_on_a.front();
    EXPECT_FALSE(mentions(back_on_a, "B-SESSION"));
    EXPECT_FALSE(mentions(back_on_a, "B-THEME"));

    // A restart on B, which a reconnection finds at its saved port with its own data. The engine
    // writes its disk cache a moment after a load: the restart waits until B's script is there.
    ASSERT_TRUE(
        app::write_saved(test_config_dir(), {address_of(b), test_certs().other.fingerprint, port}));
    ASSERT_TRUE(pump_until([&] { return cached_records(address_of(b)) >= 2; }))
        << "B's page and script reach B's disk cache";
    w.reset();
    const std::size_t b_before = site_b.requests().size();
    w.emplace();
    ASSERT_TRUE(home_shown(*w));
    ASSERT_EQ(relay_port(*w), port);
    EXPECT_EQ(script_from(*w), "B");
    EXPECT_EQ(found_storage(*w), R"({"owner-B":"B"})") << "B keeps its own item";
    EXPECT_EQ(databases(*w), R"(["db-B"])");
    const auto after_restart = since(site_b.requests(), b_before);
    ASSERT_FALSE(after_restart.empty());
    EXPECT_EQ(after_restart.front(), "/ [-]") << "cookies are kept in memory only, as ever";
    EXPECT_FALSE(mentions(after_restart, "A-SESSION"));
    EXPECT_FALSE(mentions(after_restart, "A-THEME"));
    EXPECT_EQ(count_of(after_restart, "/app.js"), 0u) << "B's script came from B's own cache";

    // Forgotten, B leaves nothing: no directory, and at the same origin again no item, no cookie
    // and its script fetched anew.
    // A window of B's stays while the main one shows the settings, and goes with B.
    const app::ServerDataDirs dirs = app::server_data_dirs(address_of(b));
    EXPECT_TRUE(present(dirs.data));
    EXPECT_TRUE(present(dirs.cache));
    activate(*w, "again");
    ASSERT_TRUE(pump_until([&] { return w->shell().windows.size() == 2; }));
    app::open_settings(w->shell());
    ASSERT_TRUE(w->wait_loaded("qor://app/index.html?settings=1"));
    EXPECT_EQ(w->shell().windows.size(), 2u);
    EXPECT_EQ(w->js("return await window.__QOR__.invoke('forget_server', {});"), "null");
    EXPECT_EQ(w->shell().windows.size(), 1u);
    EXPECT_TRUE(pump_until([&] { return !present(dirs.data) && !present(dirs.cache); }));
    ASSERT_TRUE(
        app::write_saved(test_config_dir(), {address_of(b), test_certs().other.fingerprint, port}));
    const std::size_t b_forgotten = site_b.requests().size();
    // The settings page loaded anew, which the page that called forget_server is not.
    w->js("window.called = true;");
    app::open_settings(w->shell());
    ASSERT_TRUE(w->wait_js("!window.called && !document.getElementById('view-saved').hidden"));
    w->js("document.querySelector('[data-action=connect]').click();");
    ASSERT_TRUE(home_shown(*w));
    ASSERT_EQ(relay_port(*w), port);
    EXPECT_EQ(found_storage(*w), "{}");
    EXPECT_EQ(found_cookies(*w), "theme=B-THEME");
    EXPECT_EQ(databases(*w), R"(["db-B"])") << "made anew by the page";
    const auto after_forget = since(site_b.requests(), b_forgotten);
    ASSERT_FALSE(after_forget.empty());
    EXPECT_EQ(after_forget.front(), "/ [-]");
    EXPECT_EQ(count_of(after_forget, "/app.js"), 1u);
}

// The settings page and a server's page each run in a process that sees neither this process's
// processes nor its network nor its file system as they are.
TEST_F(WindowTest, PagesRunInTheEnginesSandbox) {
    NginxServer nginx(test_certs().ecdsa,
                      "location / { default_type text/html; return 200 'Bastion'; }");
    save("https://127.0.0.1:" + std::to_string(nginx.port()), test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    const auto processes = web_processes();
    ASSERT_FALSE(processes.empty());
    for (pid_t pid : processes) {
        for (const char* ns : {"pid", "net", "mnt"}) {
            EXPECT_NE(link_of("/proc/" + std::to_string(pid) + "/ns/" + ns),
                      link_of(std::string("/proc/self/ns/") + ns))
                << "web process " << pid << " shares our " << ns << " namespace";
        }
    }
}

// The sockets a process has open, by inode.
std::set<std::string> sockets_of(pid_t pid) {
    std::set<std::string> found;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(fds, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string target = link_of(it->path());
        if (target.starts_with("socket:")) found.insert(target);
    }
    return found;
}

// No process the application starts holds a socket of its own: the relay's listener, its
// connections to the server or to the webview would otherwise be in a page's process, whatever
// the relay closes. The pages' processes are started while the relay runs: the settings view that
// the way back makes starts one.
TEST_F(WindowTest, NoSocketOfTheApplicationIsInAnotherProcess) {
    NginxServer nginx(test_certs().ecdsa,
                      "location / { default_type text/html; return 200 'Bastion'; }");
    save("https://127.0.0.1:" + std::to_string(nginx.port()), test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    app::open_settings(w.shell());
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    const std::set<std::string> ours = sockets_of(getpid());
    ASSERT_FALSE(ours.empty());
    for (pid_t pid : descendants()) {
        for (const std::string& socket : sockets_of(pid))
            EXPECT_EQ(ours.count(socket), 0u)
                << link_of("/proc/" + std::to_string(pid) + "/exe") << " holds our " << socket;
    }
}

// Whether this process may make a user namespace (in a child, which then ends).
bool user_namespaces_allowed() {
    const pid_t child = fork();
    if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> label_texts(GtkWidget* widget) {
    std::vector<std::string> texts;
    if (GTK_IS_LABEL(widget)) texts.push_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_CONTAINER(widget)) {
        g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c; c = c->next)
            for (auto& t : label_texts(GTK_WIDGET(c->data))) texts.push_back(std::move(t));
    }
    return texts;
}

// Run by the test shell.no_user_namespaces only, inside a bubblewrap sandbox that may make no
// user namespace: the engine's sandbox cannot start there. The window says so, starts no web
// process, and the program goes on.
TEST(NoUserNamespaces, TheWindowSaysThatPagesCannotBeShown) {
    ASSERT_FALSE(user_namespaces_allowed())
        << "run where no user namespace can be made (CTest shell.no_user_namespaces)";
    ShellWindow w;
    ASSERT_NE(w.shell().window, nullptr);
    EXPECT_EQ(w.view(), nullptr);
    const auto texts = label_texts(w.shell().window);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], app::SANDBOX_NOTICE_TITLE);
    EXPECT_EQ(texts[1], app::SANDBOX_NOTICE_TEXT);
    EXPECT_TRUE(texts[2].starts_with("bac à sable indisponible : bwrap: ")) << texts[2];
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(w.shell().window); }));
    w.screenshot("17-sandbox-unavailable");
    pump_for(500ms);
    EXPECT_EQ(web_processes(), std::vector<pid_t>{});
    EXPECT_FALSE(w.state().home_url.get());
}

}  // namespace
}  // namespace qor::test
