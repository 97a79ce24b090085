// The real window under Xvfb with two servers: what one server's pages leave behind (cookies,
// storage, cached scripts) never reaches the other's, across a restart too, and nothing is left
// of a server the user forgets. The pages run in the engine's sandbox.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include "harness.hpp"
#include "src/core/known_servers.hpp"
#include "src/engine/web_contexts.hpp"
#include "src/engine/webkit_quirks.hpp"
#include "src/widgets/sandbox_notice.hpp"
#include "src/window/app_window.hpp"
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
    std::vector<std::string> requests() const { return lines_of(dir_.path() / "requests.log"); }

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

void find_widgets(GtkWidget* root, const std::function<bool(GtkWidget*)>& match,
                  std::vector<GtkWidget*>& found) {
    if (match(root)) found.push_back(root);
    if (!GTK_IS_CONTAINER(root)) return;
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c; c = c->next) find_widgets(GTK_WIDGET(c->data), match, found);
}

// The main window's header bar menu, open as a click opens it.
GtkWidget* open_window_menu(ShellWindow& w) {
    app::AppWindow& main = *w.shell().windows.front();
    GtkWidget* button =
        find_widget(main.header, [](GtkWidget* b) { return GTK_IS_MENU_BUTTON(b); });
    if (!button) return nullptr;
    GtkWidget* popover = GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(button)));
    gtk_button_clicked(GTK_BUTTON(button));
    return pump_until([&] { return gtk_widget_get_mapped(popover); }) ? popover : nullptr;
}

// The menu's servers as it shows them, each "ADDRESS" or "ADDRESS (marked)".
std::vector<GtkWidget*> server_items(GtkWidget* popover) {
    std::vector<GtkWidget*> items;
    find_widgets(
        popover,
        [](GtkWidget* b) {
            if (!GTK_IS_MODEL_BUTTON(b) || !gtk_widget_get_visible(b)) return false;
            GtkButtonRole role = GTK_BUTTON_ROLE_NORMAL;
            g_object_get(b, "role", &role, nullptr);
            return role == GTK_BUTTON_ROLE_RADIO;
        },
        items);
    return items;
}

std::vector<std::string> menu_servers(GtkWidget* popover) {
    std::vector<std::string> shown;
    for (GtkWidget* item : server_items(popover)) {
        g_autofree gchar* text = nullptr;
        gboolean active = FALSE;
        g_object_get(item, "text", &text, "active", &active, nullptr);
        shown.push_back(std::string(text ? text : "") + (active ? " (marked)" : ""));
    }
    return shown;
}

// Chooses the server in the open menu, as a click does.
bool choose_in_menu(GtkWidget* popover, const std::string& server) {
    for (GtkWidget* item : server_items(popover)) {
        g_autofree gchar* text = nullptr;
        g_object_get(item, "text", &text, nullptr);
        if (text && server == text) {
            gtk_button_clicked(GTK_BUTTON(item));
            return true;
        }
    }
    return false;
}

// The rows of the list as the page shows them, one JSON array per question.
std::string listed(ShellWindow& w, const std::string& map) {
    return w.js("return [...document.querySelectorAll('#servers > li')].map(" + map + ");");
}

std::string json_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& t : texts) out += (out.size() > 1 ? "," : "") + app::json_quote(t);
    return out + "]";
}

// Two servers of the test, each with a certificate of its own, kept as a user keeps them: A
// trusted, then B; each found again in one click, from the list or from the header bar's menu,
// with its own pin checked and no fingerprint to compare (nobody confirms one here: a view that
// asked would stop the way); A's changed certificate concerns A only; A forgotten, B kept; and
// across restarts the list and each server's storage as they were.
TEST_F(WindowTest, SeveralServersEachWithItsOwnPin) {
    TaggedSite site_a("A"), site_b("B");
    NginxServer a_first(test_certs().ecdsa, site_a.server_body(), TaggedSite::options());
    NginxServer a_renewed(test_certs().other, site_a.server_body(), TaggedSite::options());
    NginxServer b(test_certs().rsa, site_b.server_body(), TaggedSite::options());
    SwitchingProxy a_proxy(a_first.port());
    const std::string a = "https://127.0.0.1:" + std::to_string(a_proxy.port());
    const std::string b_address = address_of(b);
    const std::string fp_a = test_certs().ecdsa.fingerprint, fp_b = test_certs().rsa.fingerprint;
    const std::string fp_renewed = test_certs().other.fingerprint;

    std::optional<ShellWindow> w;
    w.emplace();
    ASSERT_TRUE(shows(*w, "address"));
    w->js("const f = document.getElementById('view-address'); f.elements.address.value = '" +
          a.substr(8) + "'; f.requestSubmit();");
    ASSERT_TRUE(shows(*w, "verify"));
    w->js("document.querySelector('[data-action=trust]').click();");
    ASSERT_TRUE(home_shown(*w));
    EXPECT_EQ(script_from(*w), "A");
    const std::uint16_t port_a = relay_port(*w);
    type_server(*w, b_address.substr(8), false);
    ASSERT_TRUE(home_shown(*w));
    EXPECT_EQ(script_from(*w), "B");
    const std::uint16_t port_b = relay_port(*w);
    EXPECT_NE(port_a, port_b) << "each server at an origin of its own";

    // Both listed, B (reconnected to at start, as the last) first; each row named for a screen
    // reader with its server.
    app::open_settings(w->shell());
    ASSERT_TRUE(w->wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(*w, "saved"));
    EXPECT_EQ(listed(*w, "r => r.querySelector('.server-address').textContent"),
              json_list({b_address, a}));
    EXPECT_EQ(listed(*w, "r => r.querySelector('.fp').getAttribute('aria-label')"),
              json_list({fp_b, fp_a}));
    EXPECT_EQ(unquote(w->js("return document.querySelectorAll('#servers .fp')[1].innerText;")),
              display_form(fp_a));
    EXPECT_EQ(
        listed(*w,
               "r => [...r.querySelector('.actions').children]"
               ".map(b => b.getAttribute('aria-label')).join(' | ')"),
        json_list({"Se connecter à " + b_address + " | Oublier ce serveur\u00a0: " + b_address,
                   "Se connecter à " + a + " | Oublier ce serveur\u00a0: " + a}));
    const std::string year = app::utc_time_text(std::chrono::system_clock::now()).substr(0, 4);
    EXPECT_EQ(listed(*w,
                     "r => [...r.querySelectorAll('.hint')].map(h => h.textContent"
                     ".replace(/^(Dernière connexion\\u00a0: ).*" +
                         year + ".*$/, '$1…')).join(' | ')"),
              json_list({"Dernière connexion\u00a0: … | Connexion automatique au démarrage",
                         "Dernière connexion\u00a0: …"}));
    EXPECT_EQ(w->serious_accessibility_violations(), "");
    w->screenshot("19-known-servers");

    // "Se connecter" on A: A's page, with A's session.
    std::size_t a_before = site_a.requests().size();
    w->js(row_button("connect", a) + ".click();");
    ASSERT_TRUE(home_shown(*w));
    EXPECT_EQ(script_from(*w), "A");
    EXPECT_EQ(relay_port(*w), port_a);
    auto back_on_a = since(site_a.requests(), a_before);
    ASSERT_FALSE(back_on_a.empty());
    EXPECT_NE(back_on_a.front().find("__Host-qor_session=A-SESSION"), std::string::npos)
        << back_on_a.front();
    // A zoom of A's own, from the header bar's menu.
    app::AppWindow& main = *w->shell().windows.front();
    g_action_group_activate_action(gtk_widget_get_action_group(main.window, "win"), "zoom-in",
                                   nullptr);
    ASSERT_NE(w->shell().zoom.level(&a), app::ZOOM_DEFAULT);

    // The header bar's menu lists both, A marked; B chosen there, from A's page.
    GtkWidget* menu = open_window_menu(*w);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu_servers(menu), (std::vector<std::string>{a + " (marked)", b_address}));
    w->screenshot("20-window-menu-servers");
    const std::size_t b_before = site_b.requests().size();
    ASSERT_TRUE(choose_in_menu(menu, b_address));
    ASSERT_TRUE(home_shown(*w));
    EXPECT_EQ(script_from(*w), "B");
    EXPECT_EQ(relay_port(*w), port_b);
    const auto back_on_b = since(site_b.requests(), b_before);
    ASSERT_FALSE(back_on_b.empty());
    EXPECT_NE(back_on_b.front().find("__Host-qor_session=B-SESSION"), std::string::npos)
        << back_on_b.front();
    menu = open_window_menu(*w);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu_servers(menu), (std::vector<std::string>{b_address + " (marked)", a}));

    // A's certificate changes. A chosen in the menu, from B's page: the changed view, with A's
    // fingerprints; its "Annuler" leads to the list, where "Se connecter" on A says the same.
    a_proxy.switch_to(a_renewed.port());
    ASSERT_TRUE(choose_in_menu(menu, a));
    ASSERT_TRUE(w->wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(*w, "changed"));
    EXPECT_EQ(unquote(w->js("return document.getElementById('changed-old').innerText;")),
              display_form(fp_a));
    EXPECT_EQ(unquote(w->js("return document.getElementById('changed-new').innerText;")),
              display_form(fp_renewed));
    w->js("document.querySelector('#view-changed [data-action=settings]').click();");
    ASSERT_TRUE(shows(*w, "saved"));
    w->js(row_button("connect", a) + ".click();");
    ASSERT_TRUE(shows(*w, "changed"));
    EXPECT_EQ(unquote(w->js("return document.getElementById('changed-old').innerText;")),
              display_form(fp_a));
    const auto known_then = app::load_known(test_config_dir());
    // B still connects at once.
    w->js("document.querySelector('#view-changed [data-action=settings]').click();");
    ASSERT_TRUE(shows(*w, "saved"));
    w->js(row_button("connect", b_address) + ".click();");
    ASSERT_TRUE(home_shown(*w));
    EXPECT_EQ(script_from(*w), "B");

    // A's new certificate accepted: the change in A's history, B's pin as it was.
    connect_listed(*w, a);
    ASSERT_TRUE(shows(*w, "changed"));
    w->js("document.querySelector('[data-action=\"accept-new\"]').click();");
    ASSERT_TRUE(home_shown(*w));
    EXPECT_EQ(script_from(*w), "A");
    EXPECT_EQ(relay_port(*w), port_a);
    const auto known = app::load_known(test_config_dir());
    ASSERT_EQ(known.size(), 2u);
    const app::KnownServer& known_a = known[0].address == a ? known[0] : known[1];
    const app::KnownServer& known_b = known[0].address == a ? known[1] : known[0];
    EXPECT_EQ(known_a.fingerprint, fp_renewed);
    ASSERT_EQ(known_a.pin_history.size(), 1u);
    EXPECT_EQ(known_a.pin_history[0].old_fingerprint, fp_a);
    EXPECT_EQ(known_a.pin_history[0].new_fingerprint, fp_renewed);
    EXPECT_EQ(known_b.fingerprint, fp_b);
    EXPECT_TRUE(known_b.pin_history.empty());
    EXPECT_EQ(known_then.size(), 2u);
    for (const auto& k : known_then)
        EXPECT_TRUE(k.pin_history.empty()) << k.address << ": a change shown, not accepted";

    // A restart: A, the last, reconnected to at its port with its storage; the list as it was;
    // B at its port with its own storage.
    w.reset();
    w.emplace();
    ASSERT_TRUE(home_shown(*w));
    EXPECT_EQ(script_from(*w), "A");
    EXPECT_EQ(relay_port(*w), port_a);
    EXPECT_EQ(found_storage(*w), R"({"owner-A":"A"})");
    app::open_settings(w->shell());
    ASSERT_TRUE(w->wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(*w, "saved"));
    EXPECT_EQ(listed(*w, "r => r.querySelector('.server-address').textContent"),
              json_list({a, b_address}));
    w->js(row_button("connect", b_address) + ".click();");
    ASSERT_TRUE(home_shown(*w));
    EXPECT_EQ(relay_port(*w), port_b);
    EXPECT_EQ(found_storage(*w), R"({"owner-B":"B"})");
    EXPECT_EQ(databases(*w), R"(["db-B"])");

    // "Oublier ce serveur" on A, confirmed in A's row, which names it: A's pin, history, data and
    // zoom go, and with A the server reconnected to at start (B since): B stays.
    connect_listed(*w, a);
    ASSERT_TRUE(home_shown(*w));
    app::open_settings(w->shell());
    ASSERT_TRUE(w->wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(*w, "saved"));
    w->js(row_button("forget", a) + ".click();");
    ASSERT_TRUE(w->wait_js(row_button("forget", a) + ".closest('li').querySelector('.confirm')"
                                                     ".hidden === false"));
    EXPECT_EQ(unquote(w->js("return " + row_button("forget", a) +
                            ".closest('li').querySelector('.confirm p').textContent;")),
              "Oublier " + a +
                  "\u00a0? Son empreinte, son historique, ses données et son zoom seront effacés.");
    EXPECT_EQ(w->serious_accessibility_violations(), "");
    w->screenshot("21-forget-confirmation");
    const app::ServerDataDirs dirs_a = app::server_data_dirs(a),
                              dirs_b = app::server_data_dirs(b_address);
    EXPECT_TRUE(present(dirs_a.data));
    w->js("document.querySelector('.confirm:not([hidden]) [data-action=forget-confirm]').click();");
    ASSERT_TRUE(w->wait_js("document.querySelectorAll('#servers > li').length === 1"));
    EXPECT_EQ(listed(*w, "r => r.querySelector('.server-address').textContent"),
              json_list({b_address}));
    EXPECT_EQ(w->js("return document.activeElement.getAttribute('aria-label');"),
              app::json_quote("Se connecter à " + b_address));
    const auto left = app::load_known(test_config_dir());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].address, b_address);
    EXPECT_FALSE(app::load_saved(test_config_dir())) << "server.json named A";
    EXPECT_TRUE(pump_until([&] { return !present(dirs_a.data) && !present(dirs_a.cache); }));
    EXPECT_TRUE(present(dirs_b.data));
    EXPECT_EQ(w->shell().zoom.level(&a), app::ZOOM_DEFAULT);
    EXPECT_EQ(app::ZoomLevels().level(&a), app::ZOOM_DEFAULT) << "zoom.ini";
    menu = open_window_menu(*w);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu_servers(menu), (std::vector<std::string>{b_address}));
    gtk_popover_popdown(GTK_POPOVER(menu));

    // A restart with nothing to reconnect to: the list, B alone, and no connection; then B as it
    // was.
    const std::size_t b_restart = site_b.requests().size();
    w.reset();
    w.emplace();
    ASSERT_TRUE(shows(*w, "saved"));
    EXPECT_EQ(listed(*w, "r => r.querySelector('.server-address').textContent"),
              json_list({b_address}));
    EXPECT_EQ(site_b.requests().size(), b_restart);
    w->js(row_button("connect", b_address) + ".click();");
    ASSERT_TRUE(home_shown(*w));
    EXPECT_EQ(relay_port(*w), port_b);
    EXPECT_EQ(found_storage(*w), R"({"owner-B":"B"})");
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

// The mount points of a process, as /proc writes them (a space as \\040 and the like).
std::vector<std::string> mount_points(pid_t pid) {
    std::vector<std::string> points;
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point) points.push_back(point);
    }
    return points;
}

bool within(const std::string& path, const std::filesystem::path& dir) {
    const std::string d = dir.string();
    return path == d || path.starts_with(d + "/");
}

// The pages' processes are given no cache directory of the user's: neither the user's cache,
// where every program keeps its own, nor another server's web data; the server's own is theirs.
TEST_F(WindowTest, APagesProcessSeesNoCacheButItsOwn) {
    const std::filesystem::path cache = app::user_cache_dir();
    std::filesystem::create_directories(cache / "autre-programme");
    std::ofstream(cache / "autre-programme" / "cache.bin") << "AUTRE";
    const app::ServerDataDirs other = app::server_data_dirs("https://10.0.1.20:8443");
    for (const auto& dir : {other.data, other.cache}) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "page") << "AUTRE SERVEUR";
    }
    NginxServer nginx(test_certs().ecdsa,
                      "location / { default_type text/html; return 200 'Bastion'; }");
    const std::string address = "https://127.0.0.1:" + std::to_string(nginx.port());
    save(address, test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    const app::ServerDataDirs own = app::server_data_dirs(address);
    const auto servers_data = own.data.parent_path();
    std::size_t own_mounts = 0;
    const auto processes = web_processes();
    ASSERT_FALSE(processes.empty());
    for (pid_t pid : processes) {
        for (const std::string& point : mount_points(pid)) {
            EXPECT_FALSE(within(point, cache)) << "web process " << pid << " has " << point;
            EXPECT_FALSE(within(point, servers_data) && !within(point, own.data))
                << "web process " << pid << " has " << point;
            own_mounts += within(point, own.data);
        }
    }
    EXPECT_GT(own_mounts, 0u) << "the server's own media keys are its pages'";
    std::error_code ec;
    std::filesystem::remove_all(cache / "autre-programme", ec);
}

// What the engine keeps of each server is the user's alone: the directories of a server made
// before they were are made so at start, a new server's from the first. The relay's secret is in
// the engine's memory only.
TEST_F(WindowTest, WhatTheEngineKeepsIsTheUsersAlone) {
    const app::ServerDataDirs earlier = app::server_data_dirs("https://10.0.1.21:8443");
    for (const auto& dir : {earlier.data, earlier.cache}) {
        std::filesystem::create_directories(dir / "WebKitCache");
        std::ofstream(dir / "WebKitCache" / "record") << "PAGE";
        for (const auto& open : {dir, dir.parent_path(), dir.parent_path().parent_path()})
            std::filesystem::permissions(open, std::filesystem::perms(0755));
    }
    NginxServer nginx(test_certs().ecdsa,
                      "location / { default_type text/html; add_header Cache-Control "
                      "max-age=3600; return 200 'Bastion'; }");
    const std::string address = "https://127.0.0.1:" + std::to_string(nginx.port());
    save(address, test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    const app::ServerDataDirs own = app::server_data_dirs(address);
    for (const auto& dirs : {earlier, own}) {
        for (const auto& dir : {dirs.data, dirs.cache}) {
            for (const auto& kept : {dir, dir.parent_path(), dir.parent_path().parent_path()}) {
                const auto mode = std::filesystem::status(kept).permissions();
                EXPECT_EQ(mode, std::filesystem::perms(0700)) << kept;
            }
        }
    }
    const std::string secret = w.state().running_relay.read(
        [](const auto& relay) { return relay ? relay->state().secret : std::string(); });
    ASSERT_FALSE(secret.empty());
    // As the engine holds it: for the relay's host, every path, no script's, ended with the
    // session, and sent with cross-site requests too.
    struct Found {
        bool done = false;
        std::vector<SoupCookie*> cookies;
    } found;
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(w.view())));
    webkit_cookie_manager_get_cookies(
        cookies, w.uri().c_str(), nullptr,
        [](GObject* manager, GAsyncResult* result, gpointer data) {
            auto* f = static_cast<Found*>(data);
            GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager),
                                                                   result, nullptr);
            for (GList* c = list; c; c = c->next)
                f->cookies.push_back(static_cast<SoupCookie*>(c->data));
            g_list_free(list);
            f->done = true;
        },
        &found);
    ASSERT_TRUE(pump_until([&] { return found.done; }));
    ASSERT_EQ(found.cookies.size(), 1u);
    SoupCookie* kept = found.cookies[0];
    EXPECT_STREQ(soup_cookie_get_name(kept), "__qor_app_relay");
    EXPECT_EQ(soup_cookie_get_value(kept), secret);
    EXPECT_STREQ(soup_cookie_get_domain(kept), "127.0.0.1");
    EXPECT_STREQ(soup_cookie_get_path(kept), "/");
    EXPECT_TRUE(soup_cookie_get_http_only(kept));
    EXPECT_FALSE(soup_cookie_get_secure(kept));
    EXPECT_EQ(soup_cookie_get_expires(kept), nullptr);
    EXPECT_EQ(soup_cookie_get_same_site_policy(kept), SOUP_SAME_SITE_POLICY_NONE);
    for (SoupCookie* c : found.cookies) soup_cookie_free(c);
    for (const auto& base :
         {own.data.parent_path().parent_path(), own.cache.parent_path().parent_path()}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec)) {
                EXPECT_EQ(read_file(it->path()).find(secret), std::string::npos) << it->path();
            }
        }
    }
    for (const auto& dir : {earlier.data, earlier.cache}) std::filesystem::remove_all(dir);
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
