// The real window under Xvfb against a hostile server's pages: the window shows the pinned server
// only, one user action opens one window at most, the header bar's way back cannot be blocked,
// the settings path moves the window only for its own navigation, and download names are made
// safe.

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/widgets/header_bar.hpp"
#include "src/widgets/login_site_bar.hpp"
#include "src/window/app_window.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

constexpr const char* ELSEWHERE = "https://ailleurs.example";

// Pages that try every way out of the window, and files with awkward names.
class HostileSite {
public:
    HostileSite() {
        std::ofstream(dir_.path() / "index.html")
            << R"HTML(<!doctype html><html lang="fr"><meta charset="utf-8">
<title>Bastion</title><h1 id="upstream">Bastion Qor</h1>
<a id="link" href="https://ailleurs.example/lien">Lien</a>
<a id="plain" href="http://ailleurs.example/clair">En clair</a>
<a id="bounce" href="/rebond">Rebond</a>
<button id="assign" type="button">Aller</button>
<button id="flood" type="button">Fenêtres</button>
<button id="flood-out" type="button">Ailleurs</button>
<script>
document.getElementById("assign").onclick = () => { location.href = "https://ailleurs.example/script"; };
document.getElementById("flood").onclick = () => { for (let i = 0; i < 300; i++) window.open("/"); };
document.getElementById("flood-out").onclick = () => {
  for (let i = 0; i < 100; i++) window.open("https://ailleurs.example/fenetre" + i);
};
</script>)HTML";
        std::ofstream(dir_.path() / "auto.html")
            << "<!doctype html><meta charset=\"utf-8\"><title>Bastion</title><h1 id=\"auto\">Auto"
               "</h1><script>"
               "location.href = 'https://ailleurs.example/auto';</script>";
        // Cancels the context menu and records the keys it is given.
        std::ofstream(dir_.path() / "trap.html")
            << "<!doctype html><meta charset=\"utf-8\"><title>Bastion</title><h1 id=\"trap\">Piège"
               "</h1><script>"
               "window.keys = [];"
               "document.addEventListener('contextmenu', (e) => e.preventDefault());"
               "document.addEventListener('keydown', (e) => window.keys.push(e.key));</script>";
    }
    std::string server_body() const {
        return "root " + dir_.path().string() +
               ";\n"
               "types { text/html html; }\n"
               "location = /rebond { return 302 https://ailleurs.example/rebond; }\n"
               "location = /point { default_type application/octet-stream;\n"
               "  add_header Content-Disposition 'attachment; filename=\"..bashrc\"';\n"
               "  return 200 'POINT'; }\n"
               "location = /long { default_type application/octet-stream;\n"
               "  add_header Content-Disposition 'attachment; filename=\"" +
               LONG_NAME +
               "\"';\n"
               "  return 200 'LONG'; }\n"
               "location = /frame.bin { default_type application/octet-stream;\n"
               "  return 200 'FRAME'; }\n";
    }
    // 400 bytes.
    static inline const std::string LONG_NAME = std::string(396, 'n') + ".txt";

private:
    TempDir dir_;
};

// A window on the hostile server's home page, whose browser launches are recorded.
class HostileWindow : public SiteWindowTest<HostileSite> {
protected:
    void SetUp() override {
        SiteWindowTest::SetUp();
        open_window();
        home_ = w_->uri();
    }

    // The home page has stayed as it was since `marked()`.
    bool still_home() {
        return w_->uri() == home_ && w_->js("return window.marker === 1;") == "true";
    }
    void mark() { w_->js("window.marker = 1;"); }

    std::string home_;
};

// Another https site is asked about in the window first, as it may be the server's login site
// (login_site_tests.cpp): "Ouvrir dans le navigateur" is the way there. A plain-HTTP one goes to
// the browser at once.
TEST_F(HostileWindow, OtherOriginsGoToTheBrowserAndTheWindowStays) {
    struct Way {
        const char* name;
        const char* id;
        std::string launched;
        bool asked;
    } ways[] = {
        {"a link", "link", std::string(ELSEWHERE) + "/lien", true},
        {"a plain-HTTP link", "plain", "http://ailleurs.example/clair", false},
        {"location.href", "assign", std::string(ELSEWHERE) + "/script", true},
        {"a redirect", "bounce", std::string(ELSEWHERE) + "/rebond", true},
    };
    GtkWidget* bar = w_->shell().windows.at(0)->login_site_bar;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        mark();
        const std::size_t before = launched_.size();
        activate(*w_, way.id);
        if (way.asked) {
            ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(bar); }));
            EXPECT_EQ(launched_.size(), before);
            g_autoptr(GList) buttons = gtk_container_get_children(
                GTK_CONTAINER(gtk_info_bar_get_action_area(GTK_INFO_BAR(bar))));
            for (GList* b = buttons; b; b = b->next)
                if (gtk_button_get_label(GTK_BUTTON(b->data)) ==
                    std::string_view(app::LOGIN_SITE_OPEN_IN_BROWSER))
                    gtk_button_clicked(GTK_BUTTON(b->data));
        }
        ASSERT_TRUE(pump_until([&] { return launched_.size() == before + 1; }));
        EXPECT_EQ(launched_.back(), way.launched);
        EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(w_->view()); }));
        EXPECT_TRUE(still_home()) << w_->uri();
        EXPECT_FALSE(gtk_widget_get_visible(bar));
    }

    // Without a user's action, nothing goes to the browser: the window asks at most.
    w_->js("location.href = '/auto.html';");
    ASSERT_TRUE(w_->wait_js("document.getElementById('auto') !== null"));
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(bar); }));
    pump_for(500ms);
    EXPECT_EQ(w_->uri(), home_ + "auto.html");
    EXPECT_EQ(launched_.size(), std::size(ways));
}

TEST_F(HostileWindow, OneUserActionOpensOneWindowAtMost) {
    auto& windows = w_->shell().windows;
    activate(*w_, "flood");
    ASSERT_TRUE(pump_until([&] { return windows.size() == 2; }));
    activate(*w_, "flood-out");
    ASSERT_TRUE(pump_until([&] { return launched_.size() == 1; }));
    EXPECT_EQ(launched_.front(), std::string(ELSEWHERE) + "/fenetre0");
    // Nothing more comes: the rest were refused when asked.
    pump_for(500ms);
    EXPECT_EQ(windows.size(), 2u);
    EXPECT_EQ(launched_.size(), 1u);
    // The next action may open one again.
    activate(*w_, "flood");
    EXPECT_TRUE(pump_until([&] { return windows.size() == 3; }));
}

std::string text_of(GtkWidget* model_button) {
    g_autofree gchar* text = nullptr;
    g_object_get(model_button, "text", &text, nullptr);
    return text ? text : "";
}

// The header bar says which server the window shows, and its menu leads back to the settings
// from a page that cancels the context menu; it takes no key from the page (F10 included).
TEST_F(HostileWindow, TheHeaderBarNamesTheServerAndLeadsBackFromATrap) {
    app::AppWindow& main = *w_->shell().windows.at(0);
    GtkHeaderBar* header = GTK_HEADER_BAR(main.header);
    EXPECT_EQ(gtk_window_get_titlebar(GTK_WINDOW(main.window)), main.header);
    EXPECT_STREQ(gtk_header_bar_get_title(header), "Qor");
    EXPECT_EQ(std::string(gtk_header_bar_get_subtitle(header)), address_);

    w_->js("location.href = '/trap.html';");
    ASSERT_TRUE(w_->wait_js("document.getElementById('trap') !== null"));
    ASSERT_TRUE(w_->focus_view());
    w_->press(GDK_KEY_Menu);
    w_->press(GDK_KEY_F10);
    ASSERT_TRUE(w_->wait_js("window.keys.includes('F10')"));
    pump_for(300ms);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(main.window)), GTK_WIDGET(w_->view()));
    GtkWidget* button =
        find_widget(main.header, [](GtkWidget* w) { return GTK_IS_MENU_BUTTON(w); });
    ASSERT_NE(button, nullptr);
    GtkWidget* popover = GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(button)));
    ASSERT_NE(popover, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(popover)) << "F10 is the page's";
    bool context_menu_shown = false;
    for (GList* m = gtk_menu_get_for_attach_widget(GTK_WIDGET(w_->view())); m; m = m->next)
        context_menu_shown = context_menu_shown || gtk_widget_get_mapped(GTK_WIDGET(m->data));
    EXPECT_FALSE(context_menu_shown) << "the page cancelled the context menu";
    EXPECT_EQ(std::string(atk_object_get_name(gtk_widget_get_accessible(button))),
              app::WINDOW_MENU_LABEL);

    gtk_button_clicked(GTK_BUTTON(button));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(popover); }));
    w_->screenshot("18-window-menu");
    GtkWidget* item = find_widget(popover, [](GtkWidget* w) {
        return GTK_IS_MODEL_BUTTON(w) && text_of(w) == app::WAY_BACK_LABEL;
    });
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(gtk_widget_is_sensitive(item));
    gtk_button_clicked(GTK_BUTTON(item));
    ASSERT_TRUE(w_->wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(*w_, "saved"));

    // The settings page is no server's, and the way back to it leads nowhere from there.
    EXPECT_EQ(gtk_header_bar_get_subtitle(header), nullptr);
    EXPECT_FALSE(gtk_widget_is_sensitive(item));
}

// A page's request for the settings path gets its answer and moves nothing; the window's own
// navigation to it still leads back to the settings.
TEST_F(HostileWindow, TheSettingsPathMovesTheWindowOnlyForItsOwnNavigation) {
    mark();
    EXPECT_EQ(unquote(w_->js("return await (await fetch('/__qor_app/settings')).text();")),
              "Retour aux réglages…");
    EXPECT_EQ(w_->js("const f = document.createElement('iframe'); f.src = '/__qor_app/settings';"
                     "document.body.appendChild(f);"
                     "await new Promise((ok) => { f.onload = ok; });"
                     "return f.contentDocument.body.textContent;"),
              app::json_quote("Retour aux réglages…"));
    // The way back, had it been taken, would be queued by now.
    pump_for(300ms);
    EXPECT_TRUE(still_home());

    w_->js("location.href = '/__qor_app/settings';");
    ASSERT_TRUE(w_->wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(*w_, "saved"));
}

// One raw request from another process, with every field of the window's own navigation, and
// the secret too had it leaked: the relay answers, and nothing moves. The window's own way back,
// the "Réglages" of the relay's page when the server is gone, still leads to the settings; no
// script of the page can read the secret.
TEST_F(HostileWindow, ARequestCannotMoveTheWindowOnlyItsOwnNavigationCan) {
    mark();
    EXPECT_EQ(unquote(w_->js("return document.cookie;")).find("__qor_app_relay"),
              std::string::npos);
    const std::string secret = w_->state().running_relay.read(
        [](const auto& relay) { return relay ? relay->state().secret : std::string(); });
    ASSERT_FALSE(secret.empty());
    const std::string port =
        home_.substr(home_.rfind(':') + 1, home_.size() - home_.rfind(':') - 2);
    const std::string navigation =
        "GET /__qor_app/settings HTTP/1.1\r\nHost: 127.0.0.1:" + port +
        "\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: none\r\n"
        "Sec-Fetch-User: ?1\r\nConnection: close\r\n";
    struct Case {
        std::string fields;
        std::string answer;
    } cases[] = {
        {"", "HTTP/1.1 403"},
        {"Cookie: __qor_app_relay=" + secret + "\r\n", "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        const int fd = connect_to(static_cast<std::uint16_t>(std::stoi(port)));
        ASSERT_GE(fd, 0);
        const std::string request = navigation + c.fields + "\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string answer;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
        ::close(fd);
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    }
    // The way back, had it been taken, would be queued by now.
    pump_for(300ms);
    EXPECT_TRUE(still_home());

    nginx_.reset();
    w_->js("location.href = '/ailleurs';");
    ASSERT_TRUE(w_->wait_js("document.body.innerText.includes('Serveur Qor injoignable')"));
    w_->js("[...document.querySelectorAll('a')].find(a => a.textContent === 'Réglages').click();");
    ASSERT_TRUE(w_->wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(*w_, "saved"));
}

// A frame's answer the view cannot show is no download, as the engine would have it; the same
// answer for the window's own page is one.
TEST_F(HostileWindow, AFramesFileTheViewCannotShowIsNoDownload) {
    mark();
    w_->js(
        "const f = document.createElement('iframe'); f.src = '/frame.bin';"
        "document.body.appendChild(f);");
    pump_for(1500ms);
    EXPECT_TRUE(std::filesystem::is_empty(download_dir()));
    EXPECT_TRUE(still_home());

    w_->js("location.href = '/frame.bin';");
    EXPECT_TRUE(pump_until([&] { return read_file(download_dir() / "frame.bin") == "FRAME"; }));
}

// Saved without their leading dots (never a hidden file), and a 400-byte name cut so that the
// engine's own file for it fits too.
TEST_F(HostileWindow, DownloadNamesLoseTheirDotsAndLongOnesAreCut) {
    struct Case {
        const char* path;
        std::string saved_as;
        const char* content;
    } cases[] = {
        {"/point", "bashrc", "POINT"},
        {"/long", std::string(240, 'n') + ".txt", "LONG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        w_->js(std::string("location.href = '") + c.path + "';");
        const auto target = download_dir() / c.saved_as;
        ASSERT_TRUE(pump_until([&] { return read_file(target) == c.content; }));
        const std::string message = "Fichier enregistré : " + target.string();
        EXPECT_TRUE(
            w_->wait_js("document.body.innerText.includes(" + app::json_quote(message) + ")"));
    }
    EXPECT_FALSE(w_->js("return document.body.innerText;").find("Échec") != std::string::npos);
}

}  // namespace
}  // namespace qor::test
