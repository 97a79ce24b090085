// The real window under Xvfb with a remote desktop's page: the whole keyboard captured for it and
// given back, Ctrl+Alt+Del and the clipboard typed to it as key events, and the way out of full
// screen said when it begins.

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/engine/key_typing.hpp"
#include "src/engine/synthetic_keys.hpp"
#include "src/widgets/header_bar.hpp"
#include "src/window/app_window.hpp"
#include "src/window/window_keyboard.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

// A remote desktop as the bastion serves it: a screen that keeps every key it is given, a text
// field, and a button that opens a second window; each key event the page hears is recorded with
// its modifiers and its code.
class RemoteDesktopSite {
public:
    // The listeners sit on the document, so a key is recorded whichever element has the focus;
    // preventDefault() is called just for keys aimed at the screen. The field therefore still
    // takes the text typed into it.
    RemoteDesktopSite() {
        std::ofstream(dir_.path() / "index.html")
            << R"HTML(<!doctype html><html lang="fr"><meta charset="utf-8"><title>Bureau distant</title>
<canvas id="screen" tabindex="0" width="600" height="200"></canvas>
<textarea id="field" rows="4" cols="40"></textarea>
<button id="second" type="button">Deuxième fenêtre</button>
<script>
window.events = [];
const held = (e) => (e.ctrlKey ? "Ctrl+" : "") + (e.altKey ? "Alt+" : "") + (e.shiftKey ? "Shift+" : "") + (e.metaKey ? "Meta+" : "");
for (const type of ["keydown", "keyup"])
  document.addEventListener(type, (e) => {
    window.events.push(type + " " + held(e) + e.key + " " + e.code);
    if (e.target.id === "screen") e.preventDefault();
  });
document.getElementById("second").onclick = () => window.open("/index.html");
</script>)HTML";
    }
    // The types block makes nginx serve index.html as text/html, so the view renders the page and
    // runs its script.
    std::string server_body() const {
        return "root " + dir_.path().string() + ";\ntypes { text/html html; }\n";
    }

private:
    // Holds the page nginx serves, so it must outlive the server: SiteWindowTest declares its site
    // before its nginx_, which is thus destroyed first.
    TempDir dir_;
};

// The JSON array of strings `json`, read back.
std::vector<std::string> strings_of(const std::string& json) {
    // Walks the text with one flag, inside or outside a string. Brackets and commas fall outside
    // and are skipped: ["a","b"] gives a, then b.
    std::vector<std::string> out;
    std::string item;
    bool inside = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (!inside) {
            inside = c == '"';
        } else if (c == '\\' && i + 1 < json.size()) {
            // The character after a backslash is taken as it stands, which suits \" and \\; an
            // escape such as \n would come back as the letter n.
            item += json[++i];
        } else if (c == '"') {
            // A string is added at its closing quote, so "" gives an empty item and an array
            // without strings gives an empty list.
            out.push_back(item);
            item.clear();
            inside = false;
        } else {
            item += c;
        }
    }
    return out;
}

// The key presses among `events`.
std::vector<std::string> presses(const std::vector<std::string>& events) {
    // The space in the prefix ends the event's type. Order is kept, and each auto-repeat of a held
    // key counts as a press of its own.
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.starts_with("keydown ")) out.push_back(e);
    return out;
}

// Another program's window on the desktop, for the window manager to switch to.
class OtherWindow {
public:
    // It is a toplevel of this same process, but to the window manager it is one more window to
    // switch to. The constructor waits until it is mapped, as Alt+Tab has nothing to switch to
    // before that.
    OtherWindow() : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
        gtk_window_set_title(GTK_WINDOW(window_), "Autre programme");
        gtk_widget_show_all(window_);
        pump_until([this] { return gtk_widget_get_mapped(window_); });
    }
    // GTK itself holds a reference to a toplevel window, so it has to be destroyed explicitly.
    ~OtherWindow() { gtk_widget_destroy(window_); }
    OtherWindow(const OtherWindow&) = delete;
    OtherWindow& operator=(const OtherWindow&) = delete;
    // GTK updates this from focus events, so it changes only as the main loop runs: poll it with
    // pump_until() after a switch.
    bool active() const { return gtk_window_is_active(GTK_WINDOW(window_)); }
    GtkWidget* widget() const { return window_; }

private:
    GtkWidget* window_;
};

// Activates the action the menu item stands for, without opening the menu, then dispatches what is
// ready. Actions that toggle, such as "capture-keyboard", undo themselves when run a second time.
void run_menu_action(app::AppWindow& w, const char* action) {
    g_action_group_activate_action(gtk_widget_get_action_group(w.window, "win"), action, nullptr);
    pump_ready();
}

// The check item's state in the header bar's menu.
bool menu_checked(app::AppWindow& w, const char* action) {
    // An action without a state gives null, which reads as unchecked. The returned variant is a
    // reference of ours, released by g_autoptr.
    g_autoptr(GVariant) state =
        g_action_group_get_action_state(gtk_widget_get_action_group(w.window, "win"), action);
    return state && g_variant_get_boolean(state);
}

bool menu_enabled(app::AppWindow& w, const char* action) {
    return g_action_group_get_action_enabled(gtk_widget_get_action_group(w.window, "win"), action);
}

GtkWidget* menu_button(app::AppWindow& w) {
    GtkWidget* button = nullptr;
    // The list is ours to free, the widgets in it are not. Direct children alone are looked at;
    // the result is null when none is a menu button.
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(w.header));
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_MENU_BUTTON(c->data)) button = GTK_WIDGET(c->data);
    return button;
}

// The header bar's button that says the keyboard is captured, shown or not.
GtkWidget* captured_button(app::AppWindow& w) {
    GtkWidget* found = nullptr;
    // Hidden children are listed too, which lets the tests check that the button exists and is not
    // visible.
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(w.header));
    for (GList* c = children; c; c = c->next) {
        // GtkMenuButton derives from GtkButton, so the menu's button would pass the first check
        // and has to be left out by name.
        if (!GTK_IS_BUTTON(c->data) || GTK_IS_MENU_BUTTON(c->data)) continue;
        // A button without a text label gives null here, which must not reach std::string.
        const gchar* label = gtk_button_get_label(GTK_BUTTON(c->data));
        if (label && std::string(label) == app::RELEASE_KEY_LABEL) found = GTK_WIDGET(c->data);
    }
    return found;
}

bool shows_item(const std::vector<std::string>& shown, const std::string& label) {
    return std::find(shown.begin(), shown.end(), label) != shown.end();
}

// Opens the menu by its button, reads the names while it is up, then closes it. An empty list
// means that there is no menu button or that the menu did not open in time.
std::vector<std::string> header_menu_shown(app::AppWindow& w) {
    std::vector<std::string> names;
    GtkWidget* button = menu_button(w);
    if (!button) return names;
    gtk_button_clicked(GTK_BUTTON(button));
    GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(button));
    // A null popover keeps the condition false, so the wait runs to its limit and the empty list
    // is returned.
    if (!pump_until([&] { return popover && gtk_widget_get_mapped(GTK_WIDGET(popover)); }))
        return names;
    shown_button_names(GTK_WIDGET(popover), names);
    gtk_popover_popdown(popover);
    // The popover may close with an animation; waiting for it to be unmapped lets the next call's
    // click open the menu anew.
    pump_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(popover)); });
    return names;
}

// The view's context menu, opened with the Menu key; the item labelled `choose` is chosen if
// given, else the menu closes. Its items' labels, and whether each is a check item that is checked.
struct ContextItem {
    std::string label;
    // False for a plain item as well as for an unchecked check item.
    bool checked;
    bool operator==(const ContextItem&) const = default;
};
// The list is empty when the view cannot take the focus or no menu shows within 5 seconds;
// `choose` is then not acted on. A label in `choose` that matches no item just closes the menu.
std::vector<ContextItem> context_menu(ShellWindow& w, const std::string& choose = "") {
    std::vector<ContextItem> items;
    if (!w.focus_view()) return items;
    // Not from the screen, which keeps the Menu key as every key.
    w.js("document.activeElement.blur();");
    w.press(GDK_KEY_Menu);
    GtkMenu* menu = nullptr;
    pump_until(
        [&] {
            // Menus stay in this list while attached to the view, shown or not, so the mapped one
            // is picked.
            for (GList* m = gtk_menu_get_for_attach_widget(GTK_WIDGET(w.view())); m; m = m->next)
                if (gtk_widget_get_mapped(GTK_WIDGET(m->data))) menu = GTK_MENU(m->data);
            return menu != nullptr;
        },
        5s);
    if (!menu) return items;
    GtkWidget* chosen = nullptr;
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = children; i; i = i->next) {
        // Separators derive from GtkMenuItem too, so they are listed with an empty label.
        if (!GTK_IS_MENU_ITEM(i->data)) continue;
        const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
        const bool checked = GTK_IS_CHECK_MENU_ITEM(i->data) &&
                             gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(i->data));
        // Labels and check marks are read before the item is chosen: choosing a checked "capture"
        // item reports it as checked although the choice then unchecks it.
        items.push_back({text ? text : "", checked});
        if (text && !choose.empty() && choose == text) chosen = GTK_WIDGET(i->data);
    }
    // The TRUE makes the shell close once the item is activated, so the menu goes away on both
    // branches and the wait below serves both.
    if (chosen)
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), chosen, TRUE);
    else
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    pump_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(menu)); }, 5s);
    pump_ready();
    return items;
}

bool has_label(const std::vector<ContextItem>& items, const std::string& label) {
    return std::any_of(items.begin(), items.end(),
                       [&](const ContextItem& i) { return i.label == label; });
}

// Reads the state the window system has given, not what the application asked for: it changes some
// time after the request, and needs a window manager to grant it.
bool is_fullscreen(app::AppWindow& w) {
    return window_has(w.window, GDK_WINDOW_STATE_FULLSCREEN);
}

// The message over the page, while it is shown.
std::string overlay_message(app::AppWindow& w) {
    // A hidden label keeps its old text, hence the visibility check. Tests hide the label to be
    // sure that the next message they read is a new one.
    return gtk_widget_get_visible(w.message) ? gtk_label_get_text(GTK_LABEL(w.message)) : "";
}

// The inherited SetUp() starts the server but opens no window: each test calls open_window()
// itself, so that it can start a window manager first.
class KeyboardWindow : public SiteWindowTest<RemoteDesktopSite> {
protected:
    app::AppWindow& main_window() { return *w_->shell().windows.front(); }
    // The page's key events since the last call, once it has heard at least `count`.
    std::vector<std::string> events(std::size_t count = 0) {
        // `count` covers presses and releases together: one key alone makes 2, Ctrl+C makes 4. The
        // result of the wait is ignored on purpose: when too few come, the caller's comparison
        // fails and prints those that did.
        w_->wait_js("window.events.length >= " + std::to_string(count), 5s);
        // Reading and emptying happen in one script with no await between, so no key event can
        // slip in and be lost.
        return strings_of(w_->js("const e = window.events; window.events = []; return e;"));
    }
    std::string field() {
        return unquote(w_->js("return document.getElementById('field').value;"));
    }
    // The screen has the focus, and the page has heard all of what gave it.
    void focus_screen() {
        // activate() presses Return on the screen, which the page records. Its keyup is awaited
        // and the record then emptied, so that the next events() starts with the test's own keys.
        activate(*w_, "screen");
        ASSERT_TRUE(w_->wait_js("window.events.includes('keyup Enter Enter')"));
        events();
    }
    void focus_field() {
        ASSERT_TRUE(w_->focus_view());
        // The comma expression focuses the field and then checks it, again at each poll. No Return
        // is pressed as in focus_screen(), since it would put a line feed in the field.
        ASSERT_TRUE(w_->wait_js(
            "(document.getElementById('field').focus(), document.activeElement.id === 'field')"));
    }
    void capture() {
        // The action toggles, so call this with the keyboard free. The asserts of a helper end the
        // helper alone, not the test that called it.
        run_menu_action(main_window(), "capture-keyboard");
        // The two checks differ: the first is what the application believes, the second what
        // another client of the X server finds.
        ASSERT_TRUE(app::keyboard_captured(main_window()));
        ASSERT_TRUE(keyboard_grabbed());
    }
};

// Alt+Tab is the probe: it switches windows before the capture, reaches the page during it, and
// switches again once the right Ctrl has released the keyboard.
TEST_F(KeyboardWindow, TheCapturedKeyboardTakesTheDesktopsKeysUntilTheRightCtrlGivesItBack) {
    WindowManager wm;
    ASSERT_TRUE(wm.running());
    open_window();
    app::AppWindow& w = main_window();
    OtherWindow other;
    focus_screen();

    // Without the capture, Alt+Tab is the window manager's: it switches to the other window.
    ASSERT_TRUE(xdotool({"key", "alt+Tab"}));
    EXPECT_TRUE(pump_until([&] { return other.active(); }));
    EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(w.window)));
    // The page hears Alt go down and no Tab, which the window manager took. Alt shows twice
    // because e.altKey is already true in its own keydown: the prefix "Alt+", then the key's name
    // "Alt".
    EXPECT_EQ(presses(events()), std::vector<std::string>{"keydown Alt+Alt AltLeft"});
    // Alt+Tab left the other window active, so the page gets the focus back before the capture.
    focus_screen();

    EXPECT_FALSE(menu_checked(w, "capture-keyboard"));
    EXPECT_FALSE(gtk_widget_get_visible(captured_button(w)));
    capture();
    EXPECT_TRUE(menu_checked(w, "capture-keyboard"));
    EXPECT_TRUE(gtk_widget_get_visible(captured_button(w)));
    // The desktop's keys, and the application's own too.
    ASSERT_TRUE(
        xdotool({"key", "alt+Tab", "super", "ctrl+w", "alt+F4", "super+d", "F11", "ctrl+equal"}));
    // Twelve keys, each pressed and released, make the 24 events awaited. Super sets none of the
    // four modifier flags the page reads, so Super+D is heard as "Super" and then a bare "d".
    EXPECT_EQ(
        presses(events(24)),
        (std::vector<std::string>{
            "keydown Alt+Alt AltLeft", "keydown Alt+Tab Tab", "keydown Super OSLeft",
            "keydown Ctrl+Control ControlLeft", "keydown Ctrl+w KeyW", "keydown Alt+Alt AltLeft",
            "keydown Alt+F4 F4", "keydown Super OSLeft", "keydown d KeyD", "keydown F11 F11",
            "keydown Ctrl+Control ControlLeft", "keydown Ctrl+= Equal"}));
    // Each check answers for keys sent above: still active despite Alt+Tab, still one window
    // despite Ctrl+W and Alt+F4, not full screen despite F11, zoom still 1.0 despite Ctrl+=.
    EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(w.window)));
    EXPECT_FALSE(other.active());
    EXPECT_EQ(w_->shell().windows.size(), 1u);
    EXPECT_FALSE(is_fullscreen(w));
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(w.view), 1.0);
    w_->screenshot("40-keyboard-captured");

    // The right Ctrl alone gives it back; with another key it is the page's.
    ASSERT_TRUE(xdotool({"key", "ctrl+c"}));
    EXPECT_EQ(presses(events(4)), (std::vector<std::string>{"keydown Ctrl+Control ControlLeft",
                                                            "keydown Ctrl+c KeyC"}));
    EXPECT_TRUE(app::keyboard_captured(w));
    ASSERT_TRUE(press_alone(GDK_KEY_Control_R));
    EXPECT_TRUE(pump_until([&] { return !app::keyboard_captured(w); }));
    EXPECT_FALSE(keyboard_grabbed());
    EXPECT_FALSE(menu_checked(w, "capture-keyboard"));
    EXPECT_FALSE(gtk_widget_get_visible(captured_button(w)));
    // The page heard that Ctrl, as it hears any.
    EXPECT_EQ(events(2), (std::vector<std::string>{"keydown Ctrl+Control ControlRight",
                                                   "keyup Ctrl+Control ControlRight"}));
    // The first probe again: the switch shows that the window manager gets its keys back, beyond
    // what the application's own state says.
    ASSERT_TRUE(xdotool({"key", "alt+Tab"}));
    EXPECT_TRUE(pump_until([&] { return other.active(); }));
}

// Each way the keyboard goes back, from a captured keyboard.
TEST_F(KeyboardWindow, TheKeyboardGoesBackWithTheFocusThePageOrTheWindow) {
    WindowManager wm;
    ASSERT_TRUE(wm.running());
    open_window();
    app::AppWindow& w = main_window();
    OtherWindow other;
    // The crash notice keeps its reload button as object data under this key. Waiting for the page
    // to load leaves the window ready for the next way in the table.
    const auto reload_crashed = [&] {
        auto* button = static_cast<GtkWidget*>(
            g_object_get_data(G_OBJECT(w.crash_notice), "qor-crash-reload"));
        gtk_button_clicked(GTK_BUTTON(button));
        ASSERT_TRUE(w_->wait_loaded("http://127.0.0.1:"));
    };
    struct Way {
        const char* name;
        // Releases the captured keyboard, by the user's act or by an event that should do it.
        std::function<void()> give_back;
        // Brings the window back to the server's page when the way has left it, since the loop
        // goes on in the same window.
        std::function<void()> after;
    } ways[] = {
        {"the focus moves to another window",
         [&] {
             ASSERT_TRUE(xdotool({"windowactivate", x_window_of(other.widget()).c_str()}));
         },
         [] {}},
        {"the header bar's menu", [&] { run_menu_action(w, "capture-keyboard"); }, [] {}},
        {"the header bar's button", [&] { gtk_button_clicked(GTK_BUTTON(captured_button(w))); },
         [] {}},
        {"the context menu",
         [&] {
             // The item must read as checked here, because context_menu() notes the marks before
             // it chooses. Choosing it then releases the keyboard.
             const auto items = context_menu(*w_, app::CAPTURE_KEYBOARD_LABEL);
             EXPECT_TRUE(std::find(items.begin(), items.end(),
                                   ContextItem{app::CAPTURE_KEYBOARD_LABEL, true}) != items.end());
         },
         [] {}},
        {"the page reloads", [&] { webkit_web_view_reload(w.view); },
         [&] { ASSERT_TRUE(w_->wait_loaded("http://127.0.0.1:")); }},
        {"the page's process ends", [] { kill_web_processes(); }, reload_crashed},
        {"the way back to the settings", [&] { run_menu_action(w, "way-back"); },
         [&] {
             ASSERT_TRUE(w_->wait_loaded("qor://app/index.html?settings=1"));
             ASSERT_TRUE(shows(*w_, "saved"));
             // Connects again from the saved server's view, so that the part after the loop finds
             // the page and its button for a second window.
             w_->js("document.querySelector('[data-action=connect]').click();");
             ASSERT_TRUE(w_->wait_loaded("http://127.0.0.1:"));
         }},
    };
    // Each round starts from a free keyboard, which the checks of the round before have
    // established; otherwise the toggle in capture() would release instead of capturing.
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        focus_screen();
        capture();
        way.give_back();
        EXPECT_TRUE(pump_until([&] { return !app::keyboard_captured(main_window()); }));
        EXPECT_FALSE(keyboard_grabbed());
        EXPECT_FALSE(gtk_widget_get_visible(captured_button(main_window())));
        way.after();
    }

    // A second window of the server's, captured, then closed.
    activate(*w_, "second");
    auto& windows = w_->shell().windows;
    ASSERT_TRUE(pump_until(
        [&] { return windows.size() == 2 && gtk_widget_get_mapped(windows[1]->window); }));
    ASSERT_TRUE(pump_until([&] { return page_loaded(windows[1]->view, "http://127.0.0.1:"); }));
    // Once the window manager shows it: it cannot take the keyboard before.
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(windows[1]->window)); }));
    // capture() acts on the first window, so the steps are repeated here for the second.
    run_menu_action(*windows[1], "capture-keyboard");
    ASSERT_TRUE(app::keyboard_captured(*windows[1]));
    ASSERT_TRUE(keyboard_grabbed());
    gtk_window_close(GTK_WINDOW(windows[1]->window));
    // Closing removes the window from the list, so windows[1] must not be used after this point.
    ASSERT_TRUE(pump_until([&] { return windows.size() == 1; }));
    EXPECT_FALSE(keyboard_grabbed());
}

TEST_F(KeyboardWindow, AKeyboardThatAnotherProgramHoldsIsNotCapturedAndTheWindowSaysSo) {
    open_window();
    app::AppWindow& w = main_window();
    focus_screen();
    KeyboardHeldElsewhere other;
    ASSERT_TRUE(other.held());
    run_menu_action(w, "capture-keyboard");
    // Read without waiting: the grab is tried, and refused, while the action runs. A refusal must
    // leave the menu item unchecked and the button hidden, as if nothing had been asked.
    EXPECT_FALSE(app::keyboard_captured(w));
    EXPECT_FALSE(menu_checked(w, "capture-keyboard"));
    EXPECT_FALSE(gtk_widget_get_visible(captured_button(w)));
    EXPECT_EQ(overlay_message(w), app::CAPTURE_FAILED);
}

// An open GTK menu grabs the keyboard for itself, so the capture has to be in force again once the
// menu has closed, with nothing asked of the user.
TEST_F(KeyboardWindow, TheKeyboardStaysCapturedWhileTheContextMenuIsUsed) {
    WindowManager wm;
    ASSERT_TRUE(wm.running());
    open_window();
    app::AppWindow& w = main_window();
    focus_screen();
    capture();
    const auto items = context_menu(*w_);
    ASSERT_TRUE(has_label(items, app::SEND_CTRL_ALT_DEL_LABEL));
    // Polled, as the grab may come back a little after the menu has gone.
    EXPECT_TRUE(pump_until([] { return keyboard_grabbed(); }, 5s));
    EXPECT_TRUE(app::keyboard_captured(w));
    // Drops what the page heard of the Menu key, so that the Alt+Tab below is read alone.
    events();
    ASSERT_TRUE(xdotool({"key", "alt+Tab"}));
    // Two events are enough to wait for: xdotool presses Alt and Tab before it releases either.
    EXPECT_EQ(presses(events(2)),
              (std::vector<std::string>{"keydown Alt+Alt AltLeft", "keydown Alt+Tab Tab"}));
}

TEST_F(WindowTest, TheSettingsPageHasNoKeyboardItems) {
    ShellWindow w;
    // With no server saved, the window starts on the settings page's address form.
    ASSERT_TRUE(shows(w, "address"));
    app::AppWindow& window = *w.shell().windows.front();
    const std::vector<std::string> shown = header_menu_shown(window);
    // The whole list is compared, so one extra item shown fails the test. The zoom level has a
    // no-break space before its percent sign.
    EXPECT_EQ(shown, (std::vector<std::string>{"Zoom arrière", "100\u00a0%", "Zoom avant",
                                               "Plein écran", "Réglages du serveur"}));
    for (const char* action : {"capture-keyboard", "send-ctrl-alt-del", "type-clipboard"}) {
        SCOPED_TRACE(action);
        EXPECT_FALSE(menu_enabled(window, action));
        // Running the disabled action must change nothing, which the last two checks of the test
        // confirm for the capture.
        run_menu_action(window, action);
    }
    const auto items = context_menu(w);
    // An empty list, from a menu that did not open, would let the checks below pass without having
    // seen anything.
    ASSERT_FALSE(items.empty());
    for (const char* label :
         {app::CAPTURE_KEYBOARD_LABEL, app::SEND_CTRL_ALT_DEL_LABEL, app::TYPE_CLIPBOARD_LABEL})
        EXPECT_FALSE(has_label(items, label)) << label;
    EXPECT_FALSE(app::keyboard_captured(window));
    EXPECT_FALSE(keyboard_grabbed());
}

TEST_F(KeyboardWindow, FullScreenSaysItsWayOutAndAShortEscapeStaysThePages) {
    WindowManager wm;
    ASSERT_TRUE(wm.running());
    open_window();
    app::AppWindow& w = main_window();
    focus_screen();

    ASSERT_TRUE(xdotool({"key", "F11"}));
    ASSERT_TRUE(pump_until([&] { return is_fullscreen(w); }));
    EXPECT_EQ(overlay_message(w), app::FULLSCREEN_WAY_OUT);
    w_->screenshot("41-full-screen-way-out");
    // A console's Escape, tapped: the page's, and full screen stays.
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    // Nothing has emptied the record since focus_screen(), so this also shows that the page did
    // not hear the F11 that began full screen.
    EXPECT_EQ(presses(events(2)), std::vector<std::string>{"keydown Escape Escape"});
    // Runs 300 ms past the hold time: a timer that the tap started and the release did not cancel
    // would have ended full screen by then.
    pump_for(std::chrono::milliseconds(app::ESCAPE_HOLD_MS + 300));
    EXPECT_TRUE(is_fullscreen(w));
    // Held, it leaves full screen.
    ASSERT_TRUE(xdotool({"keydown", "Escape"}));
    EXPECT_TRUE(pump_until([&] { return !is_fullscreen(w); }, 5s));
    ASSERT_TRUE(xdotool({"keyup", "Escape"}));
    // Just the first press is compared, since a held key repeats and the page may hear several.
    EXPECT_EQ(presses(events(1)).front(), "keydown Escape Escape");

    // Captured, F11 is the page's; full screen from the menu keeps the keyboard captured, and says
    // the release key too.
    capture();
    ASSERT_TRUE(xdotool({"key", "F11"}));
    EXPECT_EQ(presses(events(2)), std::vector<std::string>{"keydown F11 F11"});
    EXPECT_FALSE(is_fullscreen(w));
    run_menu_action(w, "fullscreen");
    ASSERT_TRUE(pump_until([&] { return is_fullscreen(w); }));
    EXPECT_EQ(overlay_message(w),
              std::string(app::CAPTURED_FULLSCREEN_WAY_OUT) + "\n" + app::RELEASE_KEY_LABEL);
    EXPECT_TRUE(app::keyboard_captured(w));
    EXPECT_TRUE(keyboard_grabbed());
    w_->screenshot("42-full-screen-captured");
    ASSERT_TRUE(xdotool({"keydown", "Escape"}));
    EXPECT_TRUE(pump_until([&] { return !is_fullscreen(w); }, 5s));
    ASSERT_TRUE(xdotool({"keyup", "Escape"}));
    // Leaving full screen and releasing the keyboard are separate: the held Escape does the first
    // and must not do the second.
    EXPECT_TRUE(app::keyboard_captured(w));
    EXPECT_TRUE(keyboard_grabbed());
    // The page's own full screen says it too.
    ASSERT_TRUE(press_alone(GDK_KEY_Control_R));
    ASSERT_TRUE(pump_until([&] { return !app::keyboard_captured(w); }));
    // The label may still show an earlier message; hiding it means that the text read below was
    // put up by the page's full screen.
    gtk_widget_hide(w.message);
    // The request is made inside a key handler because the engine grants full screen to a page on
    // a user's action; the Return from activate() is that action.
    w_->js(
        "const s = document.getElementById('screen');"
        "s.onkeydown = (e) => { if (e.key === 'Enter') s.requestFullscreen(); };");
    activate(*w_, "screen");
    ASSERT_TRUE(pump_until([&] { return is_fullscreen(w); }));
    EXPECT_EQ(overlay_message(w), app::FULLSCREEN_WAY_OUT);
    // Captured in full screen, where the header bar that says so is hidden.
    gtk_widget_hide(w.message);
    capture();
    EXPECT_EQ(overlay_message(w), app::RELEASE_KEY_LABEL);
}

// The events as the page hears them, in the order it hears them.
const std::vector<std::string> CTRL_ALT_DEL = {
    "keydown Ctrl+Control ControlLeft", "keydown Ctrl+Alt+Alt AltLeft",
    "keydown Ctrl+Alt+Delete Delete",   "keyup Ctrl+Alt+Delete Delete",
    "keyup Ctrl+Alt+Alt AltLeft",       "keyup Ctrl+Control ControlLeft",
};

TEST_F(KeyboardWindow, CtrlAltDelReachesThePageAndNoOneElse) {
    WindowManager wm;
    ASSERT_TRUE(wm.running());
    open_window();
    app::AppWindow& w = main_window();
    focus_screen();
    // Typed on the keyboard, the keys released in reverse order: each of its events, as the page
    // hears them.
    ASSERT_TRUE(xdotool({"keydown", "ctrl", "keydown", "alt", "keydown", "Delete", "keyup",
                         "Delete", "keyup", "alt", "keyup", "ctrl"}));
    // The same list serves for typed keys and for both menus, so what the menus send must match a
    // real keyboard event for event, modifiers included.
    EXPECT_EQ(events(6), CTRL_ALT_DEL);

    // A desktop that keeps Ctrl+Alt+Del for itself hears nothing of the menus' items.
    DesktopShortcut desktop(GDK_KEY_Delete, GDK_CONTROL_MASK | GDK_MOD1_MASK);
    // The shortcut is taken after the typed keys above: with this grab in place, their Delete
    // would have gone to it and not to the page.
    ASSERT_TRUE(desktop.held());
    run_menu_action(w, "send-ctrl-alt-del");
    EXPECT_EQ(events(6), CTRL_ALT_DEL);
    // The Menu key that opened the context menu, then the item's.
    context_menu(*w_, app::SEND_CTRL_ALT_DEL_LABEL);
    // Eight events: the six of the combination, and the Menu key's press and release, which are
    // taken out by their code before comparing.
    auto heard = events(8);
    std::erase_if(heard, [](const std::string& e) { return e.ends_with(" ContextMenu"); });
    EXPECT_EQ(heard, CTRL_ALT_DEL);
    EXPECT_EQ(desktop.presses(), 0);
    // It would have.
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+Delete"}));
    // Shows that the grab does catch a real Ctrl+Alt+Del; without this, the 0 above would also
    // pass with a shortcut that catches nothing.
    EXPECT_EQ(desktop.presses(), 1);
}

TEST_F(KeyboardWindow, TheClipboardIsTypedIntoThePageExactlyOrNotAtAll) {
    WindowManager wm;
    ASSERT_TRUE(wm.running());
    open_window();
    app::AppWindow& w = main_window();
    // Accents, capitals, signs of the second level, characters no key of this keyboard makes, and a
    // line feed.
    const std::string text = "Déjà l'été ? Où ça ! Ça: 5€\nOk";
    // Counts code points, not bytes: each accented letter must be a single one. Letters written as
    // a base and a combining accent would give a higher count and other keys to type.
    ASSERT_EQ(g_utf8_strlen(text.c_str(), -1), 30);
    ASSERT_TRUE(set_x_clipboard(text));
    focus_field();
    run_menu_action(w, "type-clipboard");
    EXPECT_TRUE(pump_until([&] { return field() == text; })) << field();
    // The last character can show before the typing is marked as ended, and running the action
    // while it is still typing would stop it instead of starting anew.
    EXPECT_TRUE(pump_until([&] { return !app::typing_clipboard(w); }));

    // By its key, typed on the keyboard: its modifiers are released before the first key, which
    // would make a shortcut of it for a remote desktop that follows them.
    w_->js("document.getElementById('field').value = '';");
    // Forgets the keys of the first typing, so that the search below finds the first KeyD of the
    // second.
    events();
    // Held a moment, as a hand does.
    ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+shift+v"}));
    pump_for(300ms);
    ASSERT_TRUE(xdotool({"keyup", "ctrl+alt+shift+v"}));
    EXPECT_TRUE(pump_until([&] { return field() == text; })) << field();
    const auto heard = events();
    // The position of the first event of this type and code, or heard.size() when there is none.
    // An event that never came thus sorts last and fails the "less than" checks below.
    const auto first = [&](const std::string& type, const std::string& code) {
        return std::find_if(heard.begin(), heard.end(),
                            [&](const std::string& e) {
                                return e.starts_with(type + " ") && e.ends_with(" " + code);
                            }) -
               heard.begin();
    };
    // The text begins with D, so its press marks the start of the typing. It must be found at all
    // before the two order checks mean anything.
    const auto first_typed = first("keydown", "KeyD");
    EXPECT_LT(first_typed, static_cast<std::ptrdiff_t>(heard.size()));
    EXPECT_LT(first("keyup", "ControlLeft"), first_typed);
    EXPECT_LT(first("keyup", "AltLeft"), first_typed);

    // Refused: nothing typed, and the window says why.
    struct Refused {
        const char* name;
        std::string clipboard;
        std::string message;
    } refused[] = {
        {"70 KiB", std::string(70 * 1024, 'a'), app::TYPED_TEXT_TOO_LONG},
        {"a control character", "bonjour\x07",
         "Le presse-papiers contient un caractère qui ne peut pas être tapé "
         "(U+0007) : rien n'a été tapé"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        w_->js("document.getElementById('field').value = '';");
        // Hides the message of the round before, so that it cannot be taken for this one's.
        gtk_widget_hide(w.message);
        ASSERT_TRUE(set_x_clipboard(r.clipboard));
        run_menu_action(w, "type-clipboard");
        EXPECT_TRUE(pump_until([&] { return overlay_message(w) == r.message; }))
            << overlay_message(w);
        EXPECT_FALSE(app::typing_clipboard(w));
        // Gives keys sent by mistake the time to reach the page.
        pump_for(100ms);
        // In the second case "bonjour" comes before the refused character: an empty field shows
        // that the whole text is checked before any key is sent.
        EXPECT_EQ(field(), "");
    }
    w_->screenshot("43-clipboard-refused");

    // Stopped by the menu's item again, and by leaving the page.
    const std::string longer(2000, 'x');
    ASSERT_TRUE(set_x_clipboard(longer));
    focus_field();
    run_menu_action(w, "type-clipboard");
    // Ten characters prove that the typing is under way, with most of the 2000 still to come.
    ASSERT_TRUE(pump_until([&] { return field().size() >= 10; }));
    EXPECT_TRUE(shows_item(header_menu_shown(w), app::STOP_TYPING_LABEL));
    run_menu_action(w, "type-clipboard");
    EXPECT_FALSE(app::typing_clipboard(w));
    // The keys already handed to the engine still reach the page, later on a busy machine; then
    // no more come, long before the text would have ended.
    std::size_t typed = field().size();
    bool settled = false;
    // Compares the length after each window of 20 typing steps, ten times at most, and stops when
    // two in a row are equal. Typing that went on would add characters in each window.
    for (int window = 0; window < 10 && !settled; ++window) {
        pump_for(std::chrono::milliseconds(20 * app::TYPING_STEP_MS));
        const std::size_t now = field().size();
        settled = now == typed;
        typed = now;
    }
    EXPECT_TRUE(settled) << typed;
    // Tells a typing that was stopped from one that simply reached the end of the text.
    EXPECT_LT(typed, longer.size());
    EXPECT_TRUE(shows_item(header_menu_shown(w), app::TYPE_CLIPBOARD_LABEL));
    EXPECT_FALSE(shows_item(header_menu_shown(w), app::STOP_TYPING_LABEL));

    run_menu_action(w, "type-clipboard");
    // The clipboard still holds the long text. Its content may arrive later than the action, so
    // the test waits for the typing to begin before it reloads.
    ASSERT_TRUE(pump_until([&] { return app::typing_clipboard(w); }));
    webkit_web_view_reload(w.view);
    EXPECT_TRUE(pump_until([&] { return !app::typing_clipboard(w); }));
}

// The steps for a text on the suite's keyboard (Xvfb's, a US layout).
TEST(TextSteps, KeysOfTheKeymapOthersByTheirValueAndControlsRefused) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    const auto steps = [&](const std::string& text) { return app::text_steps(text, keymap); };
    // Looks the key codes up in the same keymap as the code under test, so no number is fixed
    // here. The first entry counts, and 0 stands for a character without a key, as the expected
    // steps have it.
    const auto keycode = [&](guint keyval) {
        g_autofree GdkKeymapKey* keys = nullptr;
        gint count = 0;
        gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count);
        return count > 0 ? static_cast<guint16>(keys[0].keycode) : guint16(0);
    };
    // `state` holds the modifiers down before the event, as GDK reports them: a Shift press
    // carries 0 and its release GDK_SHIFT_MASK.
    const auto press = [](guint keyval, guint16 code, guint state, bool modifier = false) {
        return app::SyntheticKey{GDK_KEY_PRESS, keyval, code, 0, GdkModifierType(state), modifier};
    };
    const auto release = [](guint keyval, guint16 code, guint state, bool modifier = false) {
        return app::SyntheticKey{GDK_KEY_RELEASE,        keyval,  code, 0,
                                 GdkModifierType(state), modifier};
    };
    const guint16 a = keycode(GDK_KEY_a), shift = keycode(GDK_KEY_Shift_L);
    const guint16 ret = keycode(GDK_KEY_Return);
    struct Case {
        const char* name;
        std::string text;
        // One step per character typed: a capital is a single step of four events, Shift included,
        // while LF CR makes two steps. A character without a keysym name of its own has 0x01000000
        // plus its code point as key value, so U+1F600 is 0x0101F600.
        std::vector<app::KeyStep> steps;
    } cases[] = {
        {"a letter", "a", {{press(GDK_KEY_a, a, 0), release(GDK_KEY_a, a, 0)}}},
        {"a capital, with Shift around it",
         "A",
         {{press(GDK_KEY_Shift_L, shift, 0, true), press(GDK_KEY_A, a, GDK_SHIFT_MASK),
           release(GDK_KEY_A, a, GDK_SHIFT_MASK),
           release(GDK_KEY_Shift_L, shift, GDK_SHIFT_MASK, true)}}},
        {"no key makes it", "é", {{press(GDK_KEY_eacute, 0, 0), release(GDK_KEY_eacute, 0, 0)}}},
        {"beyond the first plane",
         "\U0001F600",
         {{press(0x0101F600, 0, 0), release(0x0101F600, 0, 0)}}},
        {"CR LF is one Return",
         "\r\n",
         {{press(GDK_KEY_Return, ret, 0), release(GDK_KEY_Return, ret, 0)}}},
        {"so is CR", "\r", {{press(GDK_KEY_Return, ret, 0), release(GDK_KEY_Return, ret, 0)}}},
        {"LF CR is two",
         "\n\r",
         {{press(GDK_KEY_Return, ret, 0), release(GDK_KEY_Return, ret, 0)},
          {press(GDK_KEY_Return, ret, 0), release(GDK_KEY_Return, ret, 0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = steps(c.text);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.steps);
    }
    // The limit itself is accepted, one step per letter; one letter more is the first case refused
    // below.
    EXPECT_EQ(steps(std::string(app::TYPED_TEXT_LIMIT, 'a'))->size(), app::TYPED_TEXT_LIMIT);
    // "\xff" is not valid UTF-8 and gets the same answer as an empty text. With several refused
    // characters the message names the first: U+001B, not the U+0001 after it.
    struct Refused {
        std::string text;
        std::string error;
    } refused[] = {
        {std::string(app::TYPED_TEXT_LIMIT + 1, 'a'), app::TYPED_TEXT_TOO_LONG},
        {"", app::NO_TEXT_TO_TYPE},
        {"\xff", app::NO_TEXT_TO_TYPE},
        {"ok\x1b[A\x01",
         "Le presse-papiers contient un caractère qui ne peut pas être tapé (U+001B) : rien n'a "
         "été tapé"},
        {"\u0085",
         "Le presse-papiers contient un caractère qui ne peut pas être tapé (U+0085) : "
         "rien n'a été tapé"},
        {"\uFFFF",
         "Le presse-papiers contient un caractère qui ne peut pas être tapé (U+FFFF) : "
         "rien n'a été tapé"},
    };
    for (const Refused& r : refused) {
        // Cut to ten bytes, since the first text is longer than the limit and would flood a
        // failure's output.
        SCOPED_TRACE(r.text.substr(0, 10));
        const auto got = steps(r.text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), r.error);
    }

    const auto cad = app::ctrl_alt_del_steps(keymap);
    const guint16 ctrl = keycode(GDK_KEY_Control_L), alt = keycode(GDK_KEY_Alt_L),
                  del = keycode(GDK_KEY_Delete);
    const guint both = GDK_CONTROL_MASK | GDK_MOD1_MASK;
    // Six steps of one event each, unlike a typed character, whose events share a step. The state
    // grows from 0 to Ctrl to both, and on the way back Alt's release still carries both and
    // Ctrl's just its own mask.
    EXPECT_EQ(cad, (std::vector<app::KeyStep>{
                       {press(GDK_KEY_Control_L, ctrl, 0, true)},
                       {press(GDK_KEY_Alt_L, alt, GDK_CONTROL_MASK, true)},
                       {press(GDK_KEY_Delete, del, both)},
                       {release(GDK_KEY_Delete, del, both)},
                       {release(GDK_KEY_Alt_L, alt, both, true)},
                       {release(GDK_KEY_Control_L, ctrl, GDK_CONTROL_MASK, true)}}));
}

}  // namespace
}  // namespace qor::test
