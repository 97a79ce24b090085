// The real window under Xvfb with a remote desktop's page: the whole keyboard captured for it and
// given back, Ctrl+Alt+Del and the clipboard typed to it as key events, and the way out of full
// screen said when it begins.

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/app_window.hpp"
#include "src/overlay_message.hpp"
#include "src/synthetic_keys.hpp"
#include "src/window_keyboard.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

// A remote desktop as the bastion serves it: a screen that keeps every key it is given and a text
// field, both recording each key event they hear with its modifiers and code.
class RemoteDesktopSite {
public:
    RemoteDesktopSite() {
        std::ofstream(dir_.path() / "index.html")
            << R"HTML(<!doctype html><html lang="fr"><meta charset="utf-8"><title>Bureau distant</title>
<canvas id="screen" tabindex="0" width="600" height="200"></canvas>
<textarea id="field" rows="4" cols="40"></textarea>
<script>
window.events = [];
const held = (e) => (e.ctrlKey ? "Ctrl+" : "") + (e.altKey ? "Alt+" : "") + (e.shiftKey ? "Shift+" : "") + (e.metaKey ? "Meta+" : "");
for (const type of ["keydown", "keyup"])
  document.addEventListener(type, (e) => {
    window.events.push(type + " " + held(e) + e.key + " " + e.code);
    if (e.target.id === "screen") e.preventDefault();
  });
</script>)HTML";
    }
    std::string server_body() const {
        return "root " + dir_.path().string() + ";\ntypes { text/html html; }\n";
    }

private:
    TempDir dir_;
};

class KeyboardWindow : public SiteWindowTest<RemoteDesktopSite> {
protected:
    app::AppWindow& main_window() { return *w_->shell().windows.front(); }
    // The page's key events since the last call.
    std::vector<std::string> events() {
        const std::string json = w_->js("const e = window.events; window.events = []; return e;");
        std::vector<std::string> out;
        std::string item;
        bool inside = false;
        for (std::size_t i = 0; i < json.size(); ++i) {
            const char c = json[i];
            if (!inside) {
                if (c == '"') inside = true;
                continue;
            }
            if (c == '\\' && i + 1 < json.size()) {
                item += json[++i];
            } else if (c == '"') {
                out.push_back(item);
                item.clear();
                inside = false;
            } else {
                item += c;
            }
        }
        return out;
    }
    void focus_screen() { activate(*w_, "screen"); }
};

void run_menu_action(app::AppWindow& w, const char* action) {
    g_action_group_activate_action(gtk_widget_get_action_group(w.window, "win"), action, nullptr);
    pump_ready();
}

bool action_enabled(app::AppWindow& w, const char* action) {
    return g_action_group_get_action_enabled(gtk_widget_get_action_group(w.window, "win"),
                                             action);
}

TEST_F(KeyboardWindow, Explore) {
    WindowManager wm;
    ASSERT_TRUE(wm.running());
    open_window();
    app::AppWindow& w = main_window();
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(other), "Autre");
    gtk_widget_show_all(other);
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));
    focus_screen();
    ASSERT_TRUE(gtk_window_is_active(GTK_WINDOW(w.window)));
    events();
    ASSERT_TRUE(xdotool({"key", "alt+Tab"}));
    pump_for(500ms);
    std::cerr << "after alt+tab uncaptured: main active " << gtk_window_is_active(GTK_WINDOW(w.window))
              << " other " << gtk_window_is_active(GTK_WINDOW(other)) << "\n";
    for (auto& e : events()) std::cerr << "  " << e << "\n";
    ASSERT_TRUE(w_->focus_view());
    g_signal_connect(w.window, "notify::is-active", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer) {
                         std::cerr << "is-active " << gtk_window_is_active(GTK_WINDOW(o)) << "\n";
                     }), nullptr);
    run_menu_action(w, "capture-keyboard");
    pump_for(300ms);
    std::cerr << "captured " << app::keyboard_captured(w) << " grabbed " << keyboard_grabbed() << "\n";
    ASSERT_TRUE(xdotool({"key", "alt+Tab", "super", "ctrl+w", "alt+F4", "F11", "ctrl+equal"}));
    pump_for(500ms);
    std::cerr << "after keys captured: main active " << gtk_window_is_active(GTK_WINDOW(w.window))
              << " captured " << app::keyboard_captured(w) << "\n";
    for (auto& e : events()) std::cerr << "  " << e << "\n";
    w_->screenshot("explore-captured");
    ASSERT_TRUE(xdotool({"keydown", "Control_R"}));
    ASSERT_TRUE(xdotool({"keyup", "Control_R"}));
    pump_for(300ms);
    std::cerr << "after keydown/up: captured " << app::keyboard_captured(w) << "\n";
    for (auto& e : events()) std::cerr << "  " << e << "\n";
    ASSERT_TRUE(press_alone(GDK_KEY_Control_R));
    pump_for(300ms);
    std::cerr << "after chord: captured " << app::keyboard_captured(w) << " grabbed " << keyboard_grabbed() << "\n";
    for (auto& e : events()) std::cerr << "  " << e << "\n";
    run_menu_action(w, "capture-keyboard");
    pump_for(300ms);
    std::cerr << "captured " << app::keyboard_captured(w) << "\n";
    const std::string xid = x_window_of(other);
    ASSERT_TRUE(xdotool({"windowactivate", xid.c_str()}));
    pump_for(500ms);
    std::cerr << "after windowactivate: captured " << app::keyboard_captured(w) << " grabbed " << keyboard_grabbed() << " other active " << gtk_window_is_active(GTK_WINDOW(other)) << "\n";
    ASSERT_TRUE(xdotool({"windowfocus", xid.c_str()}));
    pump_for(500ms);
    std::cerr << "after other present: captured " << app::keyboard_captured(w) << " grabbed " << keyboard_grabbed() << " other active " << gtk_window_is_active(GTK_WINDOW(other)) << "\n";
    gtk_widget_destroy(other);
}

}  // namespace
}  // namespace qor::test
