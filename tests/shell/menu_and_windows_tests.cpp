// The real window under Xvfb: the way back to the settings in the view's context menu, and the
// windows the bastion's pages ask for.

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/window/app_window.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

// The bastion's home page sets the session cookie and offers a help page in a new window,
// documentation elsewhere, a script that opens a window elsewhere and a file to download.
class LinksSite {
public:
    LinksSite() {
        std::filesystem::create_directories(dir_.path() / "files");
        std::ofstream(dir_.path() / "files" / "report.bin") << "RAPPORT";
        std::ofstream(dir_.path() / "index.html")
            << R"HTML(<!doctype html><html lang="fr"><title>Bastion</title>
<h1 id="upstream">Bastion Qor</h1>
<a id="help" href="/whoami" target="_blank">Aide</a>
<a id="docs" href="https://aide.example/qor?page=1" target="_blank">Documentation</a>
<button id="popup" type="button">Ouvrir</button>
<script>document.getElementById("popup").onclick = () => window.open("https://autre.example/console");</script>)HTML";
    }
    std::string server_body() const {
        return "root " + dir_.path().string() +
               ";\n"
               "types { text/html html; }\n"
               "location = /index.html { add_header Set-Cookie \"__Host-qor_session=s1; Path=/; "
               "Secure; HttpOnly\"; }\n"
               "location = /whoami { default_type text/plain; return 200 \"cookie=$http_cookie\"; "
               "}\n"
               "location /files/ { add_header Content-Disposition attachment; }\n";
    }

private:
    TempDir dir_;
};

// The engine's own items of the menu as it made it (read before any handler runs), and all of
// them once every handler has run.
struct MenuRecord {
    std::vector<WebKitContextMenuAction> made, shown;
};
MenuRecord* menu_record = nullptr;

std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuAction> out;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next)
        out.push_back(
            webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)));
    return out;
}

gboolean before_handlers(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    if (menu_record)
        menu_record->made = actions_of(WEBKIT_CONTEXT_MENU(g_value_get_object(&params[1])));
    return TRUE;
}

gboolean after_handlers(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                        gpointer) {
    if (menu_record) menu_record->shown = actions_of(menu);
    return FALSE;
}

// The menu on screen, once the engine has shown it.
GtkMenu* shown_menu(WebKitWebView* view) {
    for (GList* m = gtk_menu_get_for_attach_widget(GTK_WIDGET(view)); m; m = m->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(m->data))) return GTK_MENU(m->data);
    return nullptr;
}

std::vector<std::string> item_labels(GtkMenu* menu) {
    std::vector<std::string> labels;
    g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i; i = i->next) {
        const gchar* label =
            GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
        labels.push_back(label ? label : "");
    }
    return labels;
}

GtkWidget* item_labelled(GtkMenu* menu, const std::string& label) {
    g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i; i = i->next) {
        const gchar* text =
            GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
        if (text && label == text) return GTK_WIDGET(i->data);
    }
    return nullptr;
}

// A press and release of `button` in the middle of the view.
void click(WebKitWebView* view, guint button) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.time = GDK_CURRENT_TIME;
        event->button.button = button;
        event->button.x = 300;
        event->button.y = 300;
        gdk_event_set_device(event, pointer);
        gdk_event_put(event);
        gdk_event_free(event);
    }
    pump_ready();
}

// The menu is reached the three ways, its items left as the engine made them but for ours at the
// end, on the relay's pages and not on the settings page (the window's, then the keyboard's after
// a separator); ours leads back to the settings.
TEST_F(WindowTest, TheContextMenuLeadsBackToTheSettings) {
    LinksSite site;
    NginxServer nginx(test_certs().ecdsa, site.server_body());
    const std::string address = "https://127.0.0.1:" + std::to_string(nginx.port());
    save(address, test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    MenuRecord record;
    // Recording for this case only, however it ends.
    struct Recording {
        guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
        gulong hook = g_signal_add_emission_hook(signal, 0, before_handlers, nullptr, nullptr);
        explicit Recording(MenuRecord& r) { menu_record = &r; }
        ~Recording() {
            g_signal_remove_emission_hook(signal, hook);
            menu_record = nullptr;
        }
    } recording(record);
    g_signal_connect(w.view(), "context-menu", G_CALLBACK(after_handlers), nullptr);

    struct Way {
        std::string name;
        std::function<void()> open;
    } ways[] = {
        {"the Menu key", [&] { w.press(GDK_KEY_Menu); }},
        {"Shift+F10", [&] { w.press(GDK_KEY_F10, GDK_SHIFT_MASK); }},
        {"a right click", [&] { click(w.view(), 3); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        record = {};
        ASSERT_TRUE(w.focus_view());
        way.open();
        ASSERT_TRUE(pump_until([&] { return shown_menu(w.view()) != nullptr; }, 5s));
        GtkMenu* menu = shown_menu(w.view());
        auto expected = record.made;
        for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_CUSTOM, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM,
                            WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM,
                            WEBKIT_CONTEXT_MENU_ACTION_CUSTOM, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM})
            expected.push_back(action);
        EXPECT_FALSE(record.made.empty());
        EXPECT_EQ(record.shown, expected);
        const auto labels = item_labels(menu);
        ASSERT_GE(labels.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(labels.end() - 6, labels.end()),
                  (std::vector<std::string>{"Plein écran", "Réglages du serveur", "",
                                            "Capturer le clavier", "Envoyer Ctrl+Alt+Suppr",
                                            "Taper le presse-papiers"}));
        EXPECT_EQ(labels.size(), expected.size());
        if (&way != &ways[2]) {
            gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
            ASSERT_TRUE(pump_until([&] { return shown_menu(w.view()) == nullptr; }, 5s));
            continue;
        }
        w.screenshot("15-context-menu");
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu),
                                     item_labelled(menu, "Réglages du serveur"), TRUE);
    }
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(w, "saved"));
    EXPECT_EQ(w.js("return document.querySelector('#servers .server-address').textContent;"),
              app::json_quote(address));

    // The settings page keeps the engine's menu as it is but for the way into full screen (it
    // is shown by a view of its own).
    g_signal_connect(w.view(), "context-menu", G_CALLBACK(after_handlers), nullptr);
    record = {};
    ASSERT_TRUE(w.focus_view());
    w.press(GDK_KEY_Menu);
    ASSERT_TRUE(pump_until([&] { return shown_menu(w.view()) != nullptr; }, 5s));
    auto expected = record.made;
    expected.push_back(WEBKIT_CONTEXT_MENU_ACTION_CUSTOM);
    EXPECT_EQ(record.shown, expected);
    EXPECT_EQ(item_labels(shown_menu(w.view())).back(), "Plein écran");
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(shown_menu(w.view())));
    pump_until([&] { return shown_menu(w.view()) == nullptr; }, 5s);
}

TEST_F(WindowTest, NewWindowsOfTheRelaysOriginOpenInTheAppOthersInTheBrowser) {
    LinksSite site;
    NginxServer nginx(test_certs().ecdsa, site.server_body());
    save("https://127.0.0.1:" + std::to_string(nginx.port()), test_certs().ecdsa.fingerprint);
    ShellWindow w;
    std::vector<std::string> launched;
    w.shell().open_in_browser = [&](GtkWindow* parent, const char* uri) {
        EXPECT_EQ(parent, GTK_WINDOW(w.shell().window));
        launched.push_back(uri);
    };
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    const std::string home = w.uri();
    auto& windows = w.shell().windows;

    // The help page: a second window of the application, in the same session.
    activate(w, "help");
    ASSERT_TRUE(pump_until(
        [&] { return windows.size() == 2 && gtk_widget_get_mapped(windows[1]->window); }));
    app::AppWindow* second = windows[1];
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(second->window)), "Qor");
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(second->window), &width, &height);
    EXPECT_EQ(width, 1200);
    EXPECT_EQ(height, 800);
    ASSERT_TRUE(pump_until([&] {
        return js_in(second->view, "return document.readyState;") == app::json_quote("complete") &&
               js_in(second->view, "return location.href;") == app::json_quote(home + "whoami");
    }));
    EXPECT_EQ(js_in(second->view, "return document.body.innerText;"),
              app::json_quote("cookie=__Host-qor_session=s1"));
    EXPECT_EQ(js_in(second->view, "return typeof window.__QOR__;"), app::json_quote("undefined"))
        << "no command bridge";
    EXPECT_EQ(w.uri(), home);
    w.screenshot("16-second-window");

    // A download started there lands as from the main window, and is announced there.
    js_in(second->view, "location.href = '/files/report.bin';");
    ASSERT_TRUE(pump_until([&] { return read_file(download_dir() / "report.bin") == "RAPPORT"; }));
    const std::string message = "Fichier enregistré : " + (download_dir() / "report.bin").string();
    EXPECT_TRUE(pump_until([&] {
        return js_in(second->view, "return document.body.innerText.includes(" +
                                       app::json_quote(message) + ");") == "true";
    }));

    // Closing it closes only it.
    gtk_window_close(GTK_WINDOW(second->window));
    ASSERT_TRUE(pump_until([&] { return windows.size() == 1; }));
    ASSERT_NE(w.shell().window, nullptr);
    EXPECT_EQ(w.js("return document.getElementById('upstream').textContent;"),
              app::json_quote("Bastion Qor"));

    // Elsewhere: the browser, from a link or from a script, and nothing in the application.
    activate(w, "docs");
    ASSERT_TRUE(pump_until([&] { return launched.size() == 1; }));
    activate(w, "popup");
    ASSERT_TRUE(pump_until([&] { return launched.size() == 2; }));
    EXPECT_EQ(launched, (std::vector<std::string>{"https://aide.example/qor?page=1",
                                                  "https://autre.example/console"}));
    pump_for(300ms);
    EXPECT_EQ(windows.size(), 1u);
    EXPECT_EQ(w.uri(), home);
}

}  // namespace
}  // namespace qor::test
