#pragma once
// Drives the real main window in-process: the shell's own objects, a page to script, and small
// loopback helpers (a switchable TCP forwarder standing for a server whose certificate changes).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "relay/tls/runtime.hpp"
#include "src/core/app_state.hpp"
#include "src/core/json_quote.hpp"
#include "src/core/known_servers.hpp"
#include "src/core/saved.hpp"
#include "src/window/main_window.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

// How long the helpers below wait by default: for a state of the page, for a script's answer.
inline constexpr std::chrono::milliseconds WAIT_LIMIT = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds JS_LIMIT = std::chrono::seconds(20);

// The suite's private root: config/ (XDG_CONFIG_HOME) and downloads/ (XDG download directory).
std::filesystem::path& shell_root();
std::filesystem::path download_dir();
app::ConfigDirFn test_config_dir();

// Dispatches every GTK main-context source that is ready now.
inline void pump_ready() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Runs the GTK main context until `done` holds, or `limit` has passed.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = WAIT_LIMIT) {
    return wait_until(
        [&] {
            pump_ready();
            return done();
        },
        limit);
}

// Runs the GTK main context for `duration`: only to see that something does NOT happen, where
// there is no event to wait for.
void pump_for(std::chrono::milliseconds duration);

// Runs `body` as an async function in the main world of `view`'s page: the result as JSON
// ("undefined" when there is none), or "error: <message>" ("error: no answer" when none came
// within `limit`).
std::string js_in(WebKitWebView* view, const std::string& body,
                  std::chrono::milliseconds limit = JS_LIMIT);

// `view` has finished loading a page whose address starts with `prefix`: not the empty document a
// new window holds before its page's load begins.
bool page_loaded(WebKitWebView* view, const std::string& prefix);

class ShellWindow {
public:
    // Opens the window "main" exactly as run() does, with short connection deadlines; the servers'
    // pages load their web process extension from `page_extension_dir` (the build tree's).
    explicit ShellWindow(std::filesystem::path page_extension_dir = QOR_PAGE_EXTENSION_DIR);
    ~ShellWindow();
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    app::AppState& state() { return state_; }
    app::Shell& shell() { return *shell_; }
    WebKitWebView* view() { return shell_->view; }
    std::string uri();

    // Runs `body` as an async function in the page's main world; the result as JSON
    // ("undefined" when there is none), or "error: <message>" ("error: no answer" when none came
    // within `limit`).
    std::string js(const std::string& body, std::chrono::milliseconds limit = JS_LIMIT);
    // Polls the expression `expr` until it is true.
    bool wait_js(const std::string& expr, std::chrono::milliseconds timeout = WAIT_LIMIT);
    // Waits until the view has finished loading a document whose address starts with `prefix`.
    bool wait_loaded(const std::string& prefix, std::chrono::milliseconds timeout = WAIT_LIMIT);
    // After the server's certificate changed behind connections the relay made before, reloads
    // until the relay's certificate page shows: a connection made ahead serves a request or two
    // first. False if it never shows.
    bool reload_until_certificate_page();
    // The name of the only visible view ("" when none, "several" when more than one).
    std::string visible_view();
    void screenshot(const std::string& name);

    // Runs `source` as a classic script in the page's main world (a var at its top is global).
    bool run_script(const std::string& source);
    // The violations of impact serious or critical that axe-core finds in the page as it is now,
    // one per line ("" when none). axe-core is injected into the page the first time.
    std::string serious_accessibility_violations();

    // Makes the window the active one and the view its focus, as a user's click would; false if
    // the window did not become active.
    bool focus_view();
    // A key press and release, as the keyboard sends them, to the focused view.
    void press(guint keyval, GdkModifierType state = GdkModifierType(0));
    // Presses the keys that type `text` (characters of the keyboard map only).
    void type(const std::string& text);
    // The pointer moves over the middle of the view.
    void move_pointer();

private:
    app::AppState state_;
    std::unique_ptr<relay::Runtime> runtime_;
    std::unique_ptr<app::Shell> shell_;
};

// The engine of `view`'s web context trusts `cert` for `host`, as if an authority of the system
// had signed it; false when the certificate cannot be read.
bool trust_for_host(WebKitWebView* view, const TestCert& cert, const char* host);

// Shown, and on the screen.
bool shown(GtkWidget* widget);
std::vector<GtkWidget*> children_of(GtkWidget* container);
// The first widget under `root` (itself included) that `match` takes, or null.
GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match);
// The button of the info bar `bar`'s action area labelled `label`, or null.
GtkWidget* button_labelled(GtkWidget* bar, const std::string& label);

// What a screen reader names each of the buttons under `widget` that are shown, in order.
void shown_button_names(GtkWidget* widget, std::vector<std::string>& names);

// Focuses the page's element `id` and presses Return on it, as a user would.
void activate(ShellWindow& w, const std::string& id);

// The four lines of the displayed fingerprint, each of eight pairs.
std::string display_form(const std::string& fingerprint);

// Reads a JSON string result back ("\"a\\nb\"" -> "a\nb"), enough for the texts compared here.
std::string unquote(const std::string& json);

// Waits until the settings page shows `view` ("address", "verify", …).
bool shows(ShellWindow& w, const std::string& view);

std::string read_file(const std::filesystem::path& p);
// The lines of the file at `p` (a server's log), in order.
std::vector<std::string> lines_of(const std::filesystem::path& p);

// The processes below this one, the web processes among them, and a symbolic link's target ("" if
// it cannot be read).
std::vector<pid_t> descendants();
std::vector<pid_t> web_processes();
std::string link_of(const std::filesystem::path& p);
// Ends every web process of this one at once, as a fault or the system's memory killer would.
void kill_web_processes();

// A small window manager (openbox) on the suite's display for as long as it lives, for what only
// a window manager does: full screen, maximized windows, placement.
class WindowManager {
public:
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    // Whether it manages the display.
    bool running() const { return running_; }

private:
    GPid pid_ = 0;
    bool running_ = false;
};

// Whether the window system has given `window` all of `states`.
bool window_has(GtkWidget* window, GdkWindowState states);

// The X clipboard, as another program on the desktop sets and reads it (xclip), the main loop
// running meanwhile so that the application can answer for what it holds.
bool set_x_clipboard(const std::string& text);
std::optional<std::string> x_clipboard();

// What a user types on the X server's keyboard (xdotool, through the XTEST extension: the events
// go where the server sends real ones, grabs and the window manager's shortcuts included), the
// main loop running meanwhile; false if xdotool failed.
bool xdotool(std::vector<const char*> args);

// One key of the X server's keyboard pressed and released alone, as a hand does, through the same
// extension (xdotool presses Control_L too before Control_R, as before any modifier key).
bool press_alone(guint keyval);

// The X window of a shown GTK window, as xdotool names it.
std::string x_window_of(GtkWidget* window);

// Whether some client holds the keyboard grabbed, as another program on the desktop finds when it
// tries to grab it (through a connection of its own to the X server).
bool keyboard_grabbed();

// The keyboard grabbed by another client of the X server (a screen locker, another program's
// capture) for as long as it lives.
class KeyboardHeldElsewhere {
public:
    KeyboardHeldElsewhere();
    ~KeyboardHeldElsewhere();
    KeyboardHeldElsewhere(const KeyboardHeldElsewhere&) = delete;
    KeyboardHeldElsewhere& operator=(const KeyboardHeldElsewhere&) = delete;
    bool held() const { return held_; }

private:
    void* display_ = nullptr;
    bool held_ = false;
};

// A desktop's shortcut on the X server (a passive grab of a key with its modifiers on the root
// window, as a desktop takes Ctrl+Alt+Del), held by a connection of its own for as long as it
// lives: it counts the presses that reach it.
class DesktopShortcut {
public:
    // `modifiers`: GDK's masks, which are the X server's (GDK_CONTROL_MASK is ControlMask).
    DesktopShortcut(guint keyval, unsigned modifiers);
    ~DesktopShortcut();
    DesktopShortcut(const DesktopShortcut&) = delete;
    DesktopShortcut& operator=(const DesktopShortcut&) = delete;
    bool held() const { return held_; }
    // The presses that reached it so far, the main loop running for `within` first.
    int presses(std::chrono::milliseconds within = std::chrono::milliseconds(300));

private:
    void* display_ = nullptr;
    bool held_ = false;
    int presses_ = 0;
};

// Each case starts with nothing saved, no server known, no state file and an empty download
// directory.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(shell_root() / "state");
        app::remove_saved(test_config_dir());
        std::filesystem::remove(*test_config_dir()() / app::KNOWN_FILE_NAME);
        for (auto& entry : std::filesystem::directory_iterator(download_dir())) {
            std::filesystem::remove_all(entry.path());
        }
    }
    void save(const std::string& address, const std::string& fingerprint) {
        ASSERT_TRUE(app::write_saved(test_config_dir(), {address, fingerprint, 0}));
    }
};

// A window test on the pages of `Site` (which gives nginx its server_body()): the site's address
// saved, then a window whose browser launches are recorded.
template <class Site>
class SiteWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        nginx_.emplace(test_certs().ecdsa, site_.server_body());
        address_ = "https://127.0.0.1:" + std::to_string(nginx_->port());
        save(address_, test_certs().ecdsa.fingerprint);
    }
    void TearDown() override { w_.reset(); }
    void open_window() {
        w_.emplace();
        w_->shell().open_in_browser = [this](GtkWindow*, const char* uri) {
            launched_.push_back(uri);
        };
        ASSERT_TRUE(w_->wait_loaded("http://127.0.0.1:"));
    }

    Site site_;
    std::optional<NginxServer> nginx_;
    std::string address_;
    std::optional<ShellWindow> w_;
    std::vector<std::string> launched_;
};

}  // namespace qor::test
