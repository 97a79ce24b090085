// The real window under Xvfb through a working day of consoles: full screen, zoom, the window's
// size from one start to the next, the clipboard, the keys a console needs, and the windows a
// console's terminal opens for its links.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <glib-unix.h>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/desktop/window_state.hpp"
#include "src/desktop/zoom.hpp"
#include "src/window/app_window.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

// A console as the bastion serves it: a terminal that records the keys it gets, a full-screen
// button, copy and paste buttons, and the hyperlinks of a terminal, opened as such pages open them.
class ConsoleSite {
public:
    // The page leaves window.pasted and window.copied undefined until a click has been answered,
    // and then sets either the result or a text starting with "refusé: ". A test can therefore
    // wait for "not undefined", which ends on a refusal as well as on success. Keys are recorded
    // by a listener on the document, before the terminal cancels their default action, so a key
    // missing from window.keys never reached the page.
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
    // The plain text "aide" is what the link-in button's window ends up showing. The relative
    // address /whoami keeps that window on the page's own origin, unlike the other two links.
    std::string server_body() const {
        return "root " + dir_.path().string() +
               ";\n"
               "types { text/html html; }\n"
               "location = /whoami { default_type text/plain; return 200 \"aide\"; }\n"
               "location /files/ { add_header Content-Disposition attachment; }\n";
    }

private:
    // The server configuration names this directory as its root, so it has to last as long as the
    // pages are served.
    TempDir dir_;
};

// A window on the console's page, whose browser launches are recorded.
class ConsoleWindow : public SiteWindowTest<ConsoleSite> {
protected:
    double zoom() { return webkit_web_view_get_zoom_level(w_->view()); }
    // The first window in the list is the one on the console. A window opened by a link comes
    // after it, at index 1.
    app::AppWindow& main_window() { return *w_->shell().windows.front(); }
};

// Looks at the direct children of the header bar and returns the last menu button among them, or
// null when there is none. The list is freed here but the button still belongs to the header, so
// the caller must not release it.
GtkWidget* menu_button(app::AppWindow& w) {
    GtkWidget* button = nullptr;
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(w.header));
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_MENU_BUTTON(c->data)) button = GTK_WIDGET(c->data);
    return button;
}

// The labels of the header bar's menu, section after section.
std::vector<std::string> header_menu_labels(app::AppWindow& w) {
    // Reads the menu's model, so the popover need not be open. The sections are flattened into one
    // list and the tests index into it: 1 is the zoom level, between zoom out at 0 and zoom in at
    // 2, and 3 is full screen. Adding an item before these shifts the indexes.
    std::vector<std::string> labels;
    GtkWidget* button = menu_button(w);
    if (!button) return labels;
    GMenuModel* menu = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(button));
    for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
        g_autoptr(GMenuModel) section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
        for (int i = 0; section && i < g_menu_model_get_n_items(section); ++i) {
            g_autofree gchar* label = nullptr;
            g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
            // An item without a label still takes a place, so that the indexes of those after it
            // do not move.
            labels.push_back(label ? label : "");
        }
    }
    return labels;
}

// Activates the action by its name in the window's "win" group, which is what choosing the menu
// item comes to, without opening the menu. No parameter is passed, so the same call serves to
// enter and to leave full screen.
void run_menu_action(app::AppWindow& w, const char* action) {
    g_action_group_activate_action(gtk_widget_get_action_group(w.window, "win"), action, nullptr);
    pump_ready();
}

// Opens the view's context menu with the Menu key and chooses the item labelled `label`.
void choose_in_context_menu(ShellWindow& w, const std::string& label) {
    // The Menu key goes to the widget that has the focus, so the view must have it first. A failed
    // assertion here returns from this helper alone: the calling test goes on, and has to check
    // the effect it wanted.
    ASSERT_TRUE(w.focus_view());
    w.press(GDK_KEY_Menu);
    GtkMenu* menu = nullptr;
    // GTK keeps a list of the menus attached to a widget, mapped or not. The mapped one is the
    // menu that the key has just opened.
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
            // The last argument makes GTK close the menu along with the activation, so that it
            // does not hold the keyboard when the next key is pressed.
            gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), GTK_WIDGET(i->data), TRUE);
            pump_ready();
            return;
        }
    }
    // Without a match the menu is still open, and its grab would swallow the input of whatever
    // runs next.
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    FAIL() << "no item " << label;
}

bool is_fullscreen(app::AppWindow& w) {
    return window_has(w.window, GDK_WINDOW_STATE_FULLSCREEN);
}

TEST_F(ConsoleWindow, FullScreenFromTheKeyTheMenusAndThePageAndBack) {
    // Under X11 a mapped window asks the window manager for full screen, and it is the manager
    // that changes the state. With none running, the waits below would run out.
    WindowManager wm;
    ASSERT_TRUE(wm.running());
    open_window();
    app::AppWindow& w = main_window();
    ASSERT_TRUE(w_->focus_view());
    // Waits for the page's side of the change, since the script's promise settles after the click
    // returns. The window's own state is waited for separately in the loop.
    const auto enter_page = [&] {
        activate(*w_, "full");
        ASSERT_TRUE(
            w_->wait_js("document.fullscreenElement && document.fullscreenElement.id === "
                        "'terminal'"));
    };
    // All the ways run in turn on the same window, so each must bring it fully back before the
    // next starts. Entering and leaving are separate functions because the page's full screen can
    // be left by a key, by script or by the window.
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
        // The previous way may have left the focus on a menu or on one of the page's buttons, and
        // F11 and Escape are sent to the view.
        ASSERT_TRUE(w_->focus_view());
        way.enter();
        ASSERT_TRUE(pump_until([&] { return is_fullscreen(w); }));
        EXPECT_FALSE(gtk_widget_get_visible(w.header));
        EXPECT_EQ(header_menu_labels(w)[3], "Quitter le plein écran");
        // The address comparison picks the first way, which works because the loop variable is a
        // reference to the array's element and not a copy.
        if (&way == &ways[0]) w_->screenshot("30-full-screen");
        way.leave();
        ASSERT_TRUE(pump_until([&] { return !is_fullscreen(w); }));
        EXPECT_TRUE(gtk_widget_get_visible(w.header));
        EXPECT_EQ(header_menu_labels(w)[3], "Plein écran");
        if (way.page) {
            EXPECT_TRUE(w_->wait_js("document.fullscreenElement === null"));
        }
    }
    // F11 has been pressed three times by now: twice in the first way and once to leave the page's
    // full screen. None of them may show up in the page's record.
    EXPECT_EQ(w_->js("return window.keys.includes('F11');"), "false") << "F11 is the window's";
}

// A Ctrl+wheel step over the view, as the pointer sends it.
void wheel(WebKitWebView* view, GdkScrollDirection direction, double delta_y = 0) {
    // Builds the event by hand and puts it in GDK's queue. The direction alone matters for a plain
    // step up or down, while delta_y carries the movement of a smooth one, where negative means
    // up.
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
    GdkEvent* event = gdk_event_new(GDK_SCROLL);
    // The event owns a reference to its window and gdk_event_free drops it, so one is taken here.
    // Without it the view's window would lose a reference with each event.
    event->scroll.window = GDK_WINDOW(g_object_ref(window));
    event->scroll.time = GDK_CURRENT_TIME;
    event->scroll.direction = direction;
    event->scroll.delta_y = delta_y;
    event->scroll.state = GDK_CONTROL_MASK;
    event->scroll.x = 300;
    event->scroll.y = 300;
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window))));
    // GDK queues a copy, which is why the event can be freed at once, before the main loop has
    // delivered anything.
    gdk_event_put(event);
    gdk_event_free(event);
    pump_ready();
}

TEST_F(ConsoleWindow, ZoomStepsAsBrowsersDoAndIsKeptPerServerAndForTheSettingsPage) {
    open_window();
    app::AppWindow& w = main_window();
    ASSERT_TRUE(w_->focus_view());
    // Measured while the zoom is still 100 %, as the reference for the check of the page's layout
    // at 150 % further down.
    const double width = std::stod(w_->js("return window.innerWidth;"));
    // The steps are cumulative: each level follows from the one before it. For instance 1.0 goes
    // to 1.1, 1.2 and 1.33 with three steps in, then back to 1.2 with one step out. Moving or
    // removing a step changes what the following ones must expect.
    struct Step {
        const char* name;
        std::function<void()> act;
        double level;
    } steps[] = {
        {"Ctrl+plus",
         [&] { w_->press(GDK_KEY_plus, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)); }, 1.1},
        {"Ctrl+=", [&] { w_->press(GDK_KEY_equal, GDK_CONTROL_MASK); }, 1.2},
        {"Ctrl+keypad plus", [&] { w_->press(GDK_KEY_KP_Add, GDK_CONTROL_MASK); }, 1.33},
        {"Ctrl+minus", [&] { w_->press(GDK_KEY_minus, GDK_CONTROL_MASK); }, 1.2},
        {"Ctrl+0", [&] { w_->press(GDK_KEY_0, GDK_CONTROL_MASK); }, 1.0},
        {"Ctrl+keypad minus", [&] { w_->press(GDK_KEY_KP_Subtract, GDK_CONTROL_MASK); }, 0.9},
        {"Ctrl+wheel up", [&] { wheel(w_->view(), GDK_SCROLL_UP); }, 1.0},
        {"Ctrl+wheel up, smooth",
         [&] {
             // Two smooth movements of half a notch have to add up to one step, from 1.0 to 1.1.
             // Were each taken as a step of its own, the level would end at 1.2.
             wheel(w_->view(), GDK_SCROLL_SMOOTH, -0.5);
             wheel(w_->view(), GDK_SCROLL_SMOOTH, -0.5);
         },
         1.1},
        {"Ctrl+wheel down", [&] { wheel(w_->view(), GDK_SCROLL_DOWN); }, 1.0},
        {"the menu's zoom in", [&] { run_menu_action(w, "zoom-in"); }, 1.1},
        {"the menu's zoom out", [&] { run_menu_action(w, "zoom-out"); }, 1.0},
        {"the menu's zoom out again", [&] { run_menu_action(w, "zoom-out"); }, 0.9},
        {"the menu's level, which resets it", [&] { run_menu_action(w, "zoom-reset"); }, 1.0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        // The web view's real level, the menu's label and the overlay's text are compared
        // separately, so that one of them falling behind the others is noticed.
        EXPECT_NEAR(zoom(), step.level, 1e-9);
        EXPECT_EQ(header_menu_labels(w)[1], app::zoom_label(step.level));
        EXPECT_TRUE(gtk_widget_get_visible(w.zoom_overlay));
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(w.zoom_overlay)),
                     app::zoom_label(step.level).c_str());
    }
    EXPECT_EQ(w_->js("return window.keys.filter(k => k.startsWith('Ctrl+')).length;"), "0")
        << "the zoom keys are the window's";

    // The menu's row: two buttons that screen readers name, and the level between them.
    GtkWidget* button = menu_button(w);
    // The row is checked on the widgets that are really shown, since the model read by
    // header_menu_labels says nothing of the names its buttons carry.
    ASSERT_NE(button, nullptr);
    gtk_button_clicked(GTK_BUTTON(button));
    GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(button));
    ASSERT_TRUE(pump_until([&] { return popover && gtk_widget_get_mapped(GTK_WIDGET(popover)); }));
    std::vector<std::string> names;
    shown_button_names(GTK_WIDGET(popover), names);
    // Then the known servers, by their addresses.
    EXPECT_EQ(names, (std::vector<std::string>{"Zoom arrière", "100\u00a0%", "Zoom avant",
                                               "Plein écran", "Réglages du serveur",
                                               "Capturer le clavier", "Envoyer Ctrl+Alt+Suppr",
                                               "Taper le presse-papiers", address_}));
    w_->screenshot("32-window-menu");
    // An open popover takes the keyboard focus, so it is closed before the zoom keys are pressed
    // again.
    gtk_popover_popdown(popover);

    // 30 % to 300 %, and no further.
    for (int i = 0; i < 20; ++i) w_->press(GDK_KEY_equal, GDK_CONTROL_MASK);
    // From 100 %, twenty presses are more than the levels there are to climb, so the surplus ones
    // must leave the zoom at 3.0. The twenty back down must likewise cover the whole range and
    // stop at 0.3.
    EXPECT_NEAR(zoom(), 3.0, 1e-9);
    EXPECT_EQ(header_menu_labels(w)[1], "300 %");
    for (int i = 0; i < 20; ++i) w_->press(GDK_KEY_minus, GDK_CONTROL_MASK);
    EXPECT_NEAR(zoom(), 0.3, 1e-9);
    // The page itself is laid out larger: its viewport is narrower in its own pixels.
    for (int i = 0; i < 9; ++i) w_->press(GDK_KEY_equal, GDK_CONTROL_MASK);
    // Nine steps up from the lowest level land on 1.5, so this count depends on the list of
    // levels: adding one between 30 % and 150 % would change where it ends.
    EXPECT_NEAR(zoom(), 1.5, 1e-9);
    // A page 1200 pixels wide at 100 % reports 800 at 150 %, and 800 × 1.5 gives 1200 again. The
    // margin of 3 absorbs the rounding of innerWidth to whole pixels, which the multiplication
    // enlarges.
    EXPECT_TRUE(
        w_->wait_js("Math.abs(window.innerWidth * 1.5 - " + std::to_string(width) + ") < 3"));
    // Taken before the wait below, while the overlay is still up.
    w_->screenshot("31-zoom-overlay");
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(w.zoom_overlay); }))
        << "the overlay goes by itself";

    // The settings page keeps its own.
    activate(*w_, "terminal");
    run_menu_action(w, "way-back");
    ASSERT_TRUE(w_->wait_loaded("qor://app/index.html?settings=1"));
    EXPECT_NEAR(zoom(), 1.0, 1e-9);
    w_->press(GDK_KEY_minus, GDK_CONTROL_MASK);
    // The settings page is now at 0.9 and the server's pages at 1.5. As the two differ, the level
    // found after the restart tells whose it is.
    EXPECT_NEAR(zoom(), 0.9, 1e-9);

    // Both come back after a restart: the settings page first, then the server's pages.
    w_.reset();
    w_.emplace();
    // Read before the main loop runs: the page goes on to the saved server by itself.
    EXPECT_EQ(webkit_web_view_get_context(w_->view()), w_->shell().contexts.settings());
    EXPECT_NEAR(zoom(), 0.9, 1e-9);
    ASSERT_TRUE(w_->wait_loaded("http://127.0.0.1:"));
    EXPECT_NEAR(zoom(), 1.5, 1e-9);
    EXPECT_EQ(header_menu_labels(main_window())[1], "150 %");
}

std::filesystem::path window_state_file() {
    return shell_root() / "state" / "fr.qor.app" / app::WINDOW_STATE_FILE;
}

// The main window's size once it is shown.
std::pair<int, int> shown_size(ShellWindow& w) {
    // Waits for the mapping first, because the size of a window not yet shown is the one it was
    // given rather than the one the window manager granted. The result of the wait is not checked:
    // after a timeout the size is returned as it stands, for the caller to compare.
    int width = 0, height = 0;
    pump_until([&] { return gtk_widget_get_mapped(w.shell().window); });
    gtk_window_get_size(GTK_WINDOW(w.shell().window), &width, &height);
    return {width, height};
}

TEST_F(WindowTest, TheWindowComesBackAsTheUserLeftIt) {
    WindowManager wm;
    ASSERT_TRUE(wm.running());
    // Held in an optional so that the window can be destroyed and started again within the test,
    // over the same state directory.
    std::optional<ShellWindow> w(std::in_place);
    EXPECT_EQ(shown_size(*w), std::make_pair(1200, 800));
    GtkWindow* window = GTK_WINDOW(w->shell().window);
    gtk_window_resize(window, 900, 650);
    // The resize is a request to the window manager, so the new size arrives some turns of the
    // main loop later. Closing before that could close a window still at 1200 × 800.
    ASSERT_TRUE(pump_until([&] { return shown_size(*w) == std::make_pair(900, 650); }));
    gtk_window_close(window);
    // gtk_window_close only schedules the closing, so the main loop has to run before the window
    // is gone and the next start can be tried.
    ASSERT_TRUE(pump_until([&] { return w->shell().window == nullptr; }));

    w.emplace();
    EXPECT_EQ(shown_size(*w), std::make_pair(900, 650));
    EXPECT_FALSE(window_has(w->shell().window, GDK_WINDOW_STATE_MAXIMIZED));
    // Maximized, and then full screen: it is the size before either that comes back.
    window = GTK_WINDOW(w->shell().window);
    gtk_window_maximize(window);
    ASSERT_TRUE(
        pump_until([&] { return window_has(GTK_WIDGET(window), GDK_WINDOW_STATE_MAXIMIZED); }));
    gtk_window_fullscreen(window);
    ASSERT_TRUE(
        pump_until([&] { return window_has(GTK_WIDGET(window), GDK_WINDOW_STATE_FULLSCREEN); }));
    gtk_window_close(window);
    ASSERT_TRUE(pump_until([&] { return w->shell().window == nullptr; }));

    w.emplace();
    window = GTK_WINDOW(w->shell().window);
    ASSERT_TRUE(
        pump_until([&] { return window_has(GTK_WIDGET(window), GDK_WINDOW_STATE_MAXIMIZED); }));
    EXPECT_FALSE(window_has(GTK_WIDGET(window), GDK_WINDOW_STATE_FULLSCREEN));
    // Leaving the maximized state shows the ordinary size behind it. It must be 900 × 650,
    // although the window was both maximized and full screen when it closed.
    gtk_window_unmaximize(window);
    EXPECT_TRUE(pump_until([&] { return shown_size(*w) == std::make_pair(900, 650); }));
    // The window goes before the state file is written by hand, so that nothing it stores on its
    // way out can replace the contents under test.
    w.reset();

    // Larger than the monitor (1280 × 900): asked for as large as it, which the window manager
    // may then fit to the screen with the window's own edges.
    std::ofstream(window_state_file()) << "[window]\nwidth=5000\nheight=4000\nmaximized=false\n";
    w.emplace();
    int width = 0, height = 0;
    // The default size is what the application asked for, before the window manager has had its
    // say: 5000 is cut to 1280 and 4000 to 900.
    gtk_window_get_default_size(GTK_WINDOW(w->shell().window), &width, &height);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(1280, 900));
    const auto [shown_width, shown_height] = shown_size(*w);
    EXPECT_LE(shown_width, 1280);
    EXPECT_LE(shown_height, 900);
    w.reset();

    // Anything broken: the defaults, and the window opens all the same.
    struct Broken {
        const char* name;
        // Each case must be refused as a whole. Several carry maximized=true or a size of 700 ×
        // 600 beside the broken part, so that a file taken in part would show as a maximized
        // window or as a size other than 1200 × 800.
        std::function<void()> write;
    } broken[] = {
        {"not a key file", [] { std::ofstream(window_state_file()) << "\x01\xff[[[\n=\n"; }},
        {"a width that is no number",
         [] {
             std::ofstream(window_state_file())
                 << "[window]\nwidth=large\nheight=600\nmaximized=true\n";
         }},
        {"a size of nothing",
         [] {
             std::ofstream(window_state_file()) << "[window]\nwidth=0\nheight=-4\nmaximized=true\n";
         }},
        {"no maximized state",
         [] { std::ofstream(window_state_file()) << "[window]\nwidth=700\nheight=600\n"; }},
        {"a directory",
         [] {
             // The file left by the case before is removed first, since a directory cannot be
             // created over a regular file.
             std::filesystem::remove(window_state_file());
             std::filesystem::create_directories(window_state_file());
         }},
        {"too large a file",
         [] {
             // The case before put a directory at this path, so it is removed with anything in it
             // before a file can be written there.
             std::filesystem::remove_all(window_state_file());
             // Apart from its length this is a valid key file: the 70000 letters sit in a comment
             // line. The size of the file is thus the sole reason for not opening maximized.
             std::ofstream(window_state_file())
                 << "[window]\nwidth=700\nheight=600\nmaximized=true\n#" << std::string(70000, 'x')
                 << "\n";
         }},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.name);
        b.write();
        w.emplace();
        EXPECT_EQ(shown_size(*w), std::make_pair(1200, 800));
        EXPECT_FALSE(window_has(w->shell().window, GDK_WINDOW_STATE_MAXIMIZED));
        w.reset();
    }
}

// A click of the pointer's first button on the page's element `id`, as a user's.
void click_element(ShellWindow& w, const std::string& id) {
    // The page answers with the element's centre in its own pixels, as JSON text such as
    // [120.5,240].
    const std::string at = w.js("const r = document.getElementById('" + id +
                                "').getBoundingClientRect();"
                                "return [r.left + r.width / 2, r.top + r.height / 2];");
    double x = 0, y = 0;
    ASSERT_EQ(std::sscanf(at.c_str(), "[%lf,%lf]", &x, &y), 2) << at;
    // The page's coordinates do not include the zoom but the widget's do: at 150 % a point at 100
    // in the page is at 150 in the view.
    const double zoom = webkit_web_view_get_zoom_level(w.view());
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w.view()));
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    // The page sees a click once both the press and the release have come, on the same spot.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.time = GDK_CURRENT_TIME;
        event->button.button = 1;
        event->button.x = x * zoom;
        event->button.y = y * zoom;
        gdk_event_set_device(event, pointer);
        gdk_event_put(event);
        gdk_event_free(event);
    }
    pump_ready();
}

TEST_F(ConsoleWindow, TheConsoleReadsAndWritesTheClipboardAndNoOtherPageReadsIt) {
    open_window();
    ASSERT_TRUE(w_->focus_view());
    ASSERT_TRUE(set_x_clipboard("copié sur le bureau"));
    // Clipboard calls depend on a user's gesture, so the click goes through GDK's event queue
    // instead of being made by a script.
    click_element(*w_, "paste");
    ASSERT_TRUE(w_->wait_js("window.pasted !== undefined"));
    EXPECT_EQ(w_->js("return window.pasted;"), app::json_quote("copié sur le bureau"));
    click_element(*w_, "copy");
    ASSERT_TRUE(w_->wait_js("window.copied !== undefined"));
    EXPECT_EQ(w_->js("return window.copied;"), app::json_quote("oui"));
    EXPECT_EQ(x_clipboard(), std::optional<std::string>("copié depuis la console"));

    // The settings page, of the application's own origin, is refused what the clipboard holds.
    ASSERT_TRUE(set_x_clipboard("secret du bureau"));
    run_menu_action(main_window(), "way-back");
    ASSERT_TRUE(w_->wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(*w_, "saved"));
    // Its button stands for any page's; the click is the user's as above.
    w_->js(
        "const b = document.querySelector('#view-saved button');"
        "b.onclick = async (e) => { e.stopImmediatePropagation();"
        "  try { window.pasted = await navigator.clipboard.readText(); }"
        "  catch (e) { window.pasted = 'refusé: ' + e.name; } };"
        "b.id = 'paste';");
    // The page loaded since has its own window object, so window.pasted is undefined again and the
    // wait cannot be satisfied by the console's earlier result.
    click_element(*w_, "paste");
    ASSERT_TRUE(w_->wait_js("window.pasted !== undefined"));
    EXPECT_NE(w_->js("return window.pasted;"), app::json_quote("secret du bureau"));
    // Differing from the clipboard's text is not enough, as an empty or failed read would differ
    // too: the page must have been told of a refusal.
    EXPECT_TRUE(w_->js("return window.pasted;").starts_with("\"refusé: "))
        << w_->js("return window.pasted;");
}

TEST_F(ConsoleWindow, EveryKeyButF11AndTheZoomKeysReachesTheConsole) {
    open_window();
    // The terminal needs the focus because the page cancels the default action of keys aimed at it
    // alone. Otherwise Tab would move the focus on, which the check of activeElement below would
    // notice.
    activate(*w_, "terminal");
    w_->js("window.keys = [];");
    const auto ctrl = GDK_CONTROL_MASK;
    struct Key {
        guint keyval;
        GdkModifierType state;
        const char* seen;
    } keys[] = {
        {GDK_KEY_w, ctrl, "Ctrl+w"},
        {GDK_KEY_q, ctrl, "Ctrl+q"},
        {GDK_KEY_t, ctrl, "Ctrl+t"},
        {GDK_KEY_r, ctrl, "Ctrl+r"},
        {GDK_KEY_n, ctrl, "Ctrl+n"},
        {GDK_KEY_l, ctrl, "Ctrl+l"},
        {GDK_KEY_f, GDK_MOD1_MASK, "Alt+f"},
        {GDK_KEY_e, GDK_MOD1_MASK, "Alt+e"},
        {GDK_KEY_F1, {}, "F1"},
        {GDK_KEY_F5, {}, "F5"},
        {GDK_KEY_F10, {}, "F10"},
        {GDK_KEY_F12, {}, "F12"},
        {GDK_KEY_Escape, {}, "Escape"},
        {GDK_KEY_Tab, {}, "Tab"},
    };
    std::string expected = "[";
    for (const Key& key : keys) {
        w_->press(key.keyval, key.state);
        // Builds the JSON array the page will return, ["Ctrl+w","Ctrl+q",...], with a comma before
        // each key but the first. Comparing whole texts checks the order too, and that no key came
        // twice.
        expected += std::string(&key == keys ? "" : ",") + app::json_quote(key.seen);
    }
    expected += "]";
    // The page handles them after they were sent.
    EXPECT_TRUE(w_->wait_js("window.keys.length >= " + std::to_string(std::size(keys))));
    EXPECT_EQ(w_->js("return window.keys;"), expected);
    // Still open, still on the console.
    ASSERT_NE(w_->shell().window, nullptr);
    EXPECT_TRUE(gtk_widget_get_mapped(w_->shell().window));
    EXPECT_EQ(w_->shell().windows.size(), 1u);
    EXPECT_EQ(w_->js("return document.activeElement.id;"), app::json_quote("terminal"));
    // The application's own keys are not the page's.
    w_->js("window.keys = [];");
    w_->press(GDK_KEY_equal, ctrl);
    w_->press(GDK_KEY_0, ctrl);
    w_->press(GDK_KEY_F11);
    // The second F11 undoes the first, so that the window is not left in full screen for the key
    // that follows.
    w_->press(GDK_KEY_F11);
    // A key of the page's after them: once it has come, they would have.
    w_->press(GDK_KEY_x);
    EXPECT_TRUE(w_->wait_js("window.keys.length >= 1"));
    EXPECT_EQ(w_->js("return window.keys;"), "[\"x\"]");
}

// A terminal's hyperlink: window.open() with no address, then that window sent to the link.
TEST_F(ConsoleWindow, AWindowOpenedEmptyGoesWhereItsFirstAddressBelongs) {
    open_window();
    auto& windows = w_->shell().windows;
    // Every window the application shows.
    std::vector<GtkWidget*> mapped;
    // The lookup needs the widget class to be initialized already, which it is once a window has
    // been opened.
    const guint signal = g_signal_lookup("map", GTK_TYPE_WIDGET);
    // An emission hook sees the signal on widgets that do not exist yet. A window that appeared
    // and vanished between two checks would therefore still be recorded, where looking at the list
    // of windows would miss it.
    const gulong hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
            // The first value is the widget that emits the signal. The filter keeps top-level
            // windows, leaving out the widgets inside them and popups such as menus.
            auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
            if (GTK_IS_WINDOW(widget) &&
                gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL)
                static_cast<std::vector<GtkWidget*>*>(data)->push_back(widget);
            // Returning FALSE would remove the hook after its first call.
            return TRUE;
        },
        &mapped, nullptr);
    // Removes the hook even when an assertion returns early. It is declared after the vector the
    // hook writes to, so it is destroyed first and no later mapping can write to a vector that is
    // gone.
    struct Removal {
        guint signal;
        gulong hook;
        ~Removal() { g_signal_remove_emission_hook(signal, hook); }
    } removal{signal, hook};

    struct Link {
        const char* id;
        std::vector<std::string> launched;
    } closing[] = {
        {"link-out", {"https://ailleurs.example/doc"}},
        {"link-nowhere", {}},
    };
    for (const auto& link : closing) {
        SCOPED_TRACE(link.id);
        launched_.clear();
        mapped.clear();
        activate(*w_, link.id);
        // The window was made, and goes.
        ASSERT_TRUE(pump_until([&] { return windows.size() == 2; }));
        // The empty window has to exist first, as its address is not known until the script sets
        // it. Waiting for two windows and then for one proves it was made and given up, rather
        // than never opened.
        ASSERT_TRUE(pump_until([&] { return windows.size() == 1; }));
        EXPECT_EQ(launched_, link.launched);
        EXPECT_TRUE(mapped.empty()) << "a window was shown";
    }

    // The relay's origin: a second window of the application, on the link.
    mapped.clear();
    activate(*w_, "link-in");
    ASSERT_TRUE(pump_until(
        [&] { return windows.size() == 2 && gtk_widget_get_mapped(windows[1]->window); }));
    EXPECT_TRUE(pump_until([&] {
        return js_in(windows[1]->view, "return document.body.innerText;") ==
               app::json_quote("aide");
    }));
    // Exactly one mapping is expected, that of the new window.
    EXPECT_EQ(mapped, std::vector<GtkWidget*>{windows[1]->window});
    EXPECT_TRUE(launched_.empty());
}

// The accessibility client, attached for as long as it lives: each line it prints, as it comes.
class ScreenReader {
public:
    ScreenReader() {
        // The child is told this process's id so that it knows which application to read. If it
        // cannot be started, pid_ stays 0 and the destructor has nothing to end.
        const std::string pid = std::to_string(getpid());
        const gchar* argv[] = {QOR_AT_READER, pid.c_str(), nullptr};
        gint out = -1;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                      G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, nullptr,
                                      &out, nullptr, nullptr))
            return;
        out_ = out;
        // said() reads until nothing is left. A blocking descriptor would stop the main loop
        // there, while the reader may itself be waiting for this process to answer.
        g_unix_set_fd_nonblocking(out_, TRUE, nullptr);
    }
    ~ScreenReader() {
        if (pid_ == 0) return;
        // The child was spawned with the flag that leaves reaping to the caller, so it is waited
        // for here after being told to stop. Otherwise it would stay as a zombie until the tests
        // end.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        g_spawn_close_pid(pid_);
        close(out_);
    }
    // Waits until it prints `line`, since the last line waited for. The main loop waits on its
    // sources meanwhile, so that each of the reader's questions is answered at once.
    bool said(const std::string& line, std::chrono::milliseconds within = WAIT_LIMIT) {
        bool late = false;
        const guint limit = g_timeout_add(
            static_cast<guint>(within.count()),
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                // The source removes itself when it fires, which is why its id is removed further
                // down only if it has not.
                return G_SOURCE_REMOVE;
            },
            &late);
        // The callback does nothing: the watch is there to wake the blocking iteration below when
        // output arrives. Reading is left to the loop.
        const guint output = g_unix_fd_add(
            out_, G_IO_IN,
            [](gint, GIOCondition, gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        bool found = false;
        while (!found && !late) {
            g_main_context_iteration(nullptr, TRUE);
            char buffer[1024];
            ssize_t n;
            while ((n = read(out_, buffer, sizeof buffer)) > 0) text_.append(buffer, n);
            // Including the line break keeps a line that has arrived in part from matching before
            // its end has come.
            if (const auto at = text_.find(line + "\n"); at != std::string::npos) {
                // Drops everything up to the match, earlier lines included. With "ready", "heard"
                // and "read" held, waiting for "heard" leaves "read", so a line passed over cannot
                // be waited for afterwards.
                text_.erase(0, at + line.size() + 1);
                found = true;
            }
        }
        g_source_remove(output);
        // The timer holds a pointer to a local variable, so it must not outlive this call.
        if (!late) g_source_remove(limit);
        return found;
    }

private:
    GPid pid_ = 0;
    int out_ = -1;
    // Output not yet consumed, kept from one call of said() to the next since a read may end in
    // the middle of a line.
    std::string text_;
};

// What this process writes on its standard error while it lives.
class CapturedStderr {
public:
    CapturedStderr() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
        // Flushes what was written before, so that it goes to the real standard error. The
        // replacement is made on the descriptor itself, which also catches the messages of
        // libraries that do not use this stream object.
        std::fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() { restore(); }
    std::string restore() {
        // A second call, such as the destructor's after an explicit one, finds the descriptor
        // already given back and returns the same text.
        if (saved_ < 0) return text_;
        // Flushed while the descriptor still points to the file, or the last buffered text would
        // escape the capture.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        // The duplicated descriptor shares its position with the file, which is therefore at the
        // end of what was written.
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
        std::fclose(file_);
        return text_;
    }

private:
    FILE* file_;
    // The real standard error, to be put back; -1 once that is done.
    int saved_;
    std::string text_;
};

TEST_F(ConsoleWindow, ClosingASecondWindowThatAScreenReaderReadsSaysNothing) {
    open_window();
    auto& windows = w_->shell().windows;
    struct Way {
        const char* name;
        std::function<void(app::AppWindow&)> close;
    } ways[] = {
        {"its close button",
         [](app::AppWindow& second) { gtk_window_close(GTK_WINDOW(second.window)); }},
        {"its page", [](app::AppWindow& second) { js_in(second.view, "window.close();", 2s); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        activate(*w_, "link-in");
        ASSERT_TRUE(pump_until(
            [&] { return windows.size() == 2 && gtk_widget_get_mapped(windows[1]->window); }));
        // The reference is good until the window is closed: nothing may use it after the list has
        // gone back to one window.
        app::AppWindow& second = *windows[1];
        ASSERT_TRUE(pump_until([&] { return page_loaded(second.view, "http://127.0.0.1:"); }));
        // Attached now, it reads the window as it goes, once the application sends it events:
        // the window's name changes until it hears one.
        ScreenReader reader;
        ASSERT_TRUE(reader.said("ready"));
        bool heard = false;
        // Sixty tries of 500 ms bound the wait to about thirty seconds. The two titles alternate
        // and differ by a trailing space, so each try really changes the name.
        for (int i = 0; i < 60 && !heard; ++i) {
            gtk_window_set_title(GTK_WINDOW(second.window), i % 2 ? "Qor" : "Qor ");
            heard = reader.said("heard", 500ms);
        }
        ASSERT_TRUE(heard);
        // Capturing starts after the reader is attached, so that messages from the setup do not
        // count, and goes on until the reader has finished with the closed window, when late
        // complaints would come.
        CapturedStderr captured;
        way.close(second);
        ASSERT_TRUE(pump_until([&] { return windows.size() == 1; }));
        // The reader has read the application again after the window went: the whole tree, one
        // question at a time, for each window event before it too, which a busy machine makes
        // slow.
        EXPECT_TRUE(reader.said("read window:destroy", 90s));
        EXPECT_EQ(captured.restore(), "");
    }
}

}  // namespace
}  // namespace qor::test
