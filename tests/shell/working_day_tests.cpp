// The real window under Xvfb through a working day of consoles: full screen, zoom, the window's
// size from one start to the next, the clipboard, the keys a console needs, and the windows a
// console's terminal opens for its links.

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/app_window.hpp"
#include "src/window_state.hpp"
#include "src/zoom.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

// A console as the bastion serves it: a terminal that records the keys it gets, a full-screen
// button, copy and paste buttons, and the hyperlinks of a terminal, opened as such pages open them.
class ConsoleSite {
public:
    ConsoleSite() {
        std::filesystem::create_directories(dir_.path() / "files");
        std::ofstream(dir_.path() / "files" / "journal.txt") << "JOURNAL";
        std::ofstream(dir_.path() / "index.html")
            << R"HTML(<!doctype html><html lang="fr"><meta charset="utf-8"><title>Console</title>
<div id="terminal" tabindex="0" style="height:200px">Console</div>
<button id="full" type="button">Plein écran</button>
<button id="paste" type="button">Coller</button>
<button id="copy" type="button">Copier</button>
<button id="link-out" type="button">Lien</button>
<button id="link-in" type="button">Aide</button>
<button id="link-nowhere" type="button">Fichier</button>
<script>
window.keys = [];
document.addEventListener("keydown", (e) => {
  window.keys.push((e.ctrlKey ? "Ctrl+" : "") + (e.altKey ? "Alt+" : "") + e.key);
  // A terminal keeps every key it is given.
  if (e.target.id === "terminal") e.preventDefault();
});
const $ = (id) => document.getElementById(id);
$("full").onclick = () => $("terminal").requestFullscreen().then(() => { window.fs = "ok"; }, (e) => { window.fs = "refusé: " + e.name + " " + e.message; });
$("paste").onclick = async () => {
  try { window.pasted = await navigator.clipboard.readText(); } catch (e) { window.pasted = "refusé: " + e.name; }
};
$("copy").onclick = async () => {
  try { await navigator.clipboard.writeText("copié depuis la console"); window.copied = "oui"; }
  catch (e) { window.copied = "refusé: " + e.name; }
};
const open = (url) => { const w = window.open(); w.opener = null; w.location = url; };
$("link-out").onclick = () => open("https://ailleurs.example/doc");
$("link-in").onclick = () => open("/whoami");
$("link-nowhere").onclick = () => open("ftp://ailleurs.example/fichier");
</script>)HTML";
    }
    std::string server_body() const {
        return "root " + dir_.path().string() +
               ";\n"
               "types { text/html html; }\n"
               "location = /whoami { default_type text/plain; return 200 \"aide\"; }\n"
               "location /files/ { add_header Content-Disposition attachment; }\n";
    }

private:
    TempDir dir_;
};

// A window on the console's page, whose browser launches are recorded.
class ConsoleWindow : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        nginx_.emplace(test_certs().ecdsa, site_.server_body());
        address_ = "https://127.0.0.1:" + std::to_string(nginx_->port());
        save(address_, test_certs().ecdsa.fingerprint);
    }
    void open_window() {
        w_.emplace();
        w_->shell().open_in_browser = [this](GtkWindow*, const char* uri) {
            launched_.push_back(uri);
        };
        ASSERT_TRUE(w_->wait_loaded("http://127.0.0.1:"));
    }
    void TearDown() override { w_.reset(); }

    double zoom() { return webkit_web_view_get_zoom_level(w_->view()); }
    app::AppWindow& main_window() { return *w_->shell().windows.front(); }

    ConsoleSite site_;
    std::optional<NginxServer> nginx_;
    std::string address_;
    std::optional<ShellWindow> w_;
    std::vector<std::string> launched_;
};

// The labels of the header bar's menu, section after section.
std::vector<std::string> header_menu_labels(app::AppWindow& w) {
    std::vector<std::string> labels;
    GtkWidget* button = nullptr;
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(w.header));
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_MENU_BUTTON(c->data)) button = GTK_WIDGET(c->data);
    if (!button) return labels;
    GMenuModel* menu = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(button));
    for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
        g_autoptr(GMenuModel) section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
        for (int i = 0; section && i < g_menu_model_get_n_items(section); ++i) {
            g_autofree gchar* label = nullptr;
            g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
            labels.push_back(label ? label : "");
        }
    }
    return labels;
}

void run_menu_action(app::AppWindow& w, const char* action) {
    g_action_group_activate_action(gtk_widget_get_action_group(w.window, "win"), action, nullptr);
    pump_ready();
}

// Opens the view's context menu with the Menu key and chooses the item labelled `label`.
void choose_in_context_menu(ShellWindow& w, const std::string& label) {
    ASSERT_TRUE(w.focus_view());
    w.press(GDK_KEY_Menu);
    GtkMenu* menu = nullptr;
    ASSERT_TRUE(pump_until(
        [&] {
            for (GList* m = gtk_menu_get_for_attach_widget(GTK_WIDGET(w.view())); m; m = m->next)
                if (gtk_widget_get_mapped(GTK_WIDGET(m->data))) menu = GTK_MENU(m->data);
            return menu != nullptr;
        },
        5s));
    g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i; i = i->next) {
        const gchar* text =
            GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
        if (text && label == text) {
            gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), GTK_WIDGET(i->data), TRUE);
            pump_ready();
            return;
        }
    }
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    FAIL() << "no item " << label;
}

bool is_fullscreen(app::AppWindow& w) {
    return window_has(w.window, GDK_WINDOW_STATE_FULLSCREEN);
}

TEST_F(ConsoleWindow, FullScreenFromTheKeyTheMenusAndThePageAndBack) {
    WindowManager wm;
    ASSERT_TRUE(wm.running());
    open_window();
    app::AppWindow& w = main_window();
    ASSERT_TRUE(w_->focus_view());
    const auto enter_page = [&] {
        activate(*w_, "full");
        ASSERT_TRUE(w_->wait_js("document.fullscreenElement && document.fullscreenElement.id === "
                                "'terminal'"));
    };
    struct Way {
        const char* name;
        std::function<void()> enter, leave;
        bool page;  // the page's element is full screen, and leaves it too
    } ways[] = {
        {"F11", [&] { w_->press(GDK_KEY_F11); }, [&] { w_->press(GDK_KEY_F11); }, false},
        {"the header bar's menu", [&] { run_menu_action(w, "fullscreen"); },
         [&] { run_menu_action(w, "fullscreen"); }, false},
        {"the page, then Escape", enter_page, [&] { w_->press(GDK_KEY_Escape); }, true},
        {"the page, then its own way out", enter_page,
         [&] { w_->js("document.exitFullscreen();"); }, true},
        {"the page, then F11", enter_page, [&] { w_->press(GDK_KEY_F11); }, true},
        {"the context menu", [&] { choose_in_context_menu(*w_, "Plein écran"); },
         [&] { choose_in_context_menu(*w_, "Quitter le plein écran"); }, false},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(w_->focus_view());
        way.enter();
        ASSERT_TRUE(pump_until([&] { return is_fullscreen(w); }));
        EXPECT_FALSE(gtk_widget_get_visible(w.header));
        EXPECT_EQ(header_menu_labels(w)[3], "Quitter le plein écran");
        if (&way == &ways[0]) w_->screenshot("30-full-screen");
        way.leave();
        ASSERT_TRUE(pump_until([&] { return !is_fullscreen(w); }));
        EXPECT_TRUE(gtk_widget_get_visible(w.header));
        EXPECT_EQ(header_menu_labels(w)[3], "Plein écran");
        if (way.page) {
            EXPECT_TRUE(w_->wait_js("document.fullscreenElement === null"));
        }
    }
    EXPECT_EQ(w_->js("return window.keys.includes('F11');"), "false") << "F11 is the window's";
}

}  // namespace
}  // namespace qor::test
