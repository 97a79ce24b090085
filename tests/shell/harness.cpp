/*
 * Lets tests drive the application's real window inside the test process and watch it from outside
 * as the desktop would. Functions that wait for the window go through pump_until, which keeps the
 * main loop turning, because the window under test runs on that same loop and would freeze if a
 * helper simply blocked. Input comes at two levels: events handed straight to GDK for the view,
 * and real X requests sent on separate display connections or by helper programs. Page state is
 * read by running JavaScript in the view and getting its result back as JSON text. The
 * configuration and download paths hang from one shared root, which has to be set before a window
 * is built.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include "src/window/app_window.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;

// Returned by reference so that the caller can assign it. It is an empty path until then, and the
// paths below would be relative.
std::filesystem::path& shell_root() {
    static std::filesystem::path root;
    return root;
}

std::filesystem::path download_dir() {
    return shell_root() / "downloads";
}

// The root is read when the returned function is called, not when it is made, so a root set in
// between is the one used.
app::ConfigDirFn test_config_dir() {
    return [] {
        return Expected<std::filesystem::path, std::string>(shell_root() / "config" / "fr.qor.app");
    };
}

namespace {

// The window manager's check window, as the desktop specification has it on the root window.
bool window_manager_runs() {
    GdkScreen* screen = gdk_screen_get_default();
    GdkAtom check = gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK");
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    // Only the presence of a value counts: an absent property or one of length 0 means that no
    // window manager has announced itself.
    const bool found = gdk_property_get(gdk_screen_get_root_window(screen), check, GDK_NONE, 0, 1,
                                        FALSE, &type, &format, &length, &data) &&
                       length > 0;
    g_free(data);
    return found;
}

// Runs `argv` to its end with the main loop running, its standard input `input`; its standard
// output (nothing read when `read_output` is false: what it leaves running may hold it), or
// nothing when it failed.
std::optional<std::string> run_pumping(std::vector<const char*> argv, const std::string& input,
                                       bool read_output) {
    // g_spawn finds the end of the arguments by a null pointer. The vector is taken by value, so
    // the caller's list stays as it was.
    argv.push_back(nullptr);
    GPid pid = 0;
    gint in = -1, out = -1;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the watch below
    // could not learn its exit status.
    GSpawnFlags flags =
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!read_output) flags = GSpawnFlags(flags | G_SPAWN_STDOUT_TO_DEV_NULL);
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv.data()), nullptr, flags,
                                  nullptr, nullptr, &pid, &in, read_output ? &out : nullptr,
                                  nullptr, nullptr))
        return std::nullopt;
    if (!input.empty()) [[maybe_unused]]
        auto n = write(in, input.data(), input.size());
    // A program that reads its input to the end, as xclip does with -in, goes on only once this
    // end of the pipe is closed.
    close(in);
    struct Exit {
        bool done = false;
        gint status = 0;
    } exit;
    g_child_watch_add(
        pid,
        [](GPid child, gint status, gpointer data) {
            auto* e = static_cast<Exit*>(data);
            e->status = status;
            e->done = true;
            g_spawn_close_pid(child);
        },
        &exit);
    std::string output;
    // A blocking read would stop the main loop until the program wrote something, and the child
    // watch could not run.
    if (out >= 0) g_unix_set_fd_nonblocking(out, TRUE, nullptr);
    const bool ended = pump_until([&] {
        ssize_t n = 0;
        if (out >= 0) {
            char buffer[4096];
            while ((n = read(out, buffer, sizeof buffer)) > 0) output.append(buffer, n);
        }
        // Both ends are needed: the process has exited and its output is read out. While the pipe
        // is open but empty, read gives -1, so n is not 0 and the wait goes on; at end of file it
        // gives 0. When no output is read, n stays 0 and the exit alone decides.
        return exit.done && n == 0;
    });
    if (out >= 0) close(out);
    // A non-zero exit status, death by a signal and running out of time all give nothing, so an
    // empty string means success with no output.
    if (!ended || !g_spawn_check_wait_status(exit.status, nullptr)) return std::nullopt;
    return output;
}

}  // namespace

WindowManager::WindowManager() {
    const gchar* argv[] = {"openbox", "--sm-disable", nullptr};
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid_, nullptr))
        return;
    // The spawn returns as soon as the process exists. Windows can count on being managed only
    // after openbox has put its check window on the root.
    running_ = pump_until(window_manager_runs);
}

WindowManager::~WindowManager() {
    // A pid of 0 stands for a window manager that was never started; kill with pid 0 would signal
    // the test's own process group.
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    // The process was spawned with G_SPAWN_DO_NOT_REAP_CHILD and has no child watch, so it must be
    // reaped here or it stays a zombie.
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
    // Its check window goes with it; the next case may find the display without one.
    pump_until([] { return !window_manager_runs(); }, 5s);
}

// All the bits of `states` must be set together: asking for maximized and focused is false for a
// window that is only focused. A window not yet realized has no GdkWindow and gives false.
bool window_has(GtkWidget* window, GdkWindowState states) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk && (gdk_window_get_state(gdk) & states) == states;
}

bool set_x_clipboard(const std::string& text) {
    // xclip stays to serve the selection until another program takes it.
    // Offered as GTK's and most desktop programs offer text: the engine's navigator.clipboard
    // reads this type only (webkit_quirks.hpp).
    if (!run_pumping(
            {"xclip", "-selection", "clipboard", "-target", "text/plain;charset=utf-8", "-in"},
            text, false))
        return false;
    // xclip's first process ends before the one it leaves behind has told the X server that it
    // owns the selection: until then, the clipboard still gives the previous owner's text.
    return pump_until([&] {
        // A failed run gives nothing, which never equals `text`, so the question is asked again
        // until xclip reads back exactly what was offered.
        return run_pumping({"xclip", "-selection", "clipboard", "-target",
                            "text/plain;charset=utf-8", "-out"},
                           {}, true) == text;
    });
}

std::optional<std::string> x_clipboard() {
    return run_pumping({"xclip", "-selection", "clipboard", "-out"}, {}, true);
}

// True only when xdotool ended with status 0; what it prints is thrown away.
bool xdotool(std::vector<const char*> args) {
    args.insert(args.begin(), "xdotool");
    return run_pumping(std::move(args), {}, false).has_value();
}

// Sends the key through the X server with the XTest extension, so keyboard and key grabs held by
// other clients take effect. The events of ShellWindow::press stay inside GDK and never meet them.
bool press_alone(guint keyval) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const KeyCode key = XKeysymToKeycode(display, keyval);
    // Only the key code is sent, with no modifier: the keyval of a capital letter presses the same
    // key as its small letter. A key code of 0 means that the keyboard has no key for this keyval.
    const bool sent = key != 0 && XTestFakeKeyEvent(display, key, True, CurrentTime) &&
                      XTestFakeKeyEvent(display, key, False, CurrentTime);
    // Xlib buffers requests; this waits until the server has handled both before the connection
    // goes.
    XSync(display, False);
    XCloseDisplay(display);
    pump_for(std::chrono::milliseconds(100));
    return sent;
}

std::string x_window_of(GtkWidget* window) {
    return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
}

// X counts each connection as a client of its own, so a grab made on this one looks to GTK like
// another program holding the keyboard. The connection is kept open because the grab lasts only as
// long as it does.
KeyboardHeldElsewhere::KeyboardHeldElsewhere() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    display_ = display;
    held_ = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime) == GrabSuccess;
    XSync(display, False);
}

KeyboardHeldElsewhere::~KeyboardHeldElsewhere() {
    // The server releases a client's grabs when its connection closes, so no explicit ungrab is
    // needed.
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// Takes a key combination on the root window, as a desktop does for its shortcuts. X matches the
// modifiers of a key grab exactly, hence one grab per Num Lock state: Control (4) is grabbed as 4
// and as 4 | 16 = 20. The connection stays open to hold the grabs and to receive the presses that
// `presses` counts.
DesktopShortcut::DesktopShortcut(guint keyval, unsigned modifiers) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    display_ = display;
    const KeyCode key = XKeysymToKeycode(display, keyval);
    if (key == 0) return;
    // With Num Lock on or off, as desktops grab.
    for (unsigned lock : {0u, static_cast<unsigned>(Mod2Mask)})
        XGrabKey(display, key, modifiers | lock, DefaultRootWindow(display), False, GrabModeAsync,
                 GrabModeAsync);
    // The grabs must have reached the server before a test presses the key, or the press would go
    // to the focused window.
    XSync(display, False);
    held_ = true;
}

DesktopShortcut::~DesktopShortcut() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// Returns the total since construction, not just the presses heard during `within`; a test looking
// for new ones compares two calls.
int DesktopShortcut::presses(std::chrono::milliseconds within) {
    pump_for(within);
    auto* display = static_cast<Display*>(display_);
    if (!display) return presses_;
    // XPending tells whether an event is there, so XNextEvent does not block. The grab delivers
    // releases too, and these are read off the queue without being counted.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) ++presses_;
    }
    return presses_;
}

// Asks by trying to grab the keyboard from a new connection. AlreadyGrabbed means that another
// client has it, and GTK in this same process counts as one. A grab that succeeds is given back at
// once, so that the question does not change the answer for the next caller.
bool keyboard_grabbed() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
    XCloseDisplay(display);
    return status == AlreadyGrabbed;
}

bool trust_for_host(WebKitWebView* view, const TestCert& cert, const char* host) {
    g_autoptr(GTlsCertificate) certificate =
        g_tls_certificate_new_from_file(cert.cert_file.c_str(), nullptr);
    if (!certificate) return false;
    // The permission belongs to the web context, so it covers the other views that share it, but
    // only for this certificate on this host.
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view),
                                                      certificate, host);
    return true;
}

// Visible is the widget's own flag, while mapped also needs its ancestors to be on screen: a shown
// label in a hidden box is visible but not mapped.
bool shown(GtkWidget* widget) {
    return gtk_widget_get_visible(widget) && gtk_widget_get_mapped(widget);
}

// The widgets are borrowed: only the list is freed, and the pointers last as long as the container
// keeps its children.
std::vector<GtkWidget*> children_of(GtkWidget* container) {
    std::vector<GtkWidget*> out;
    g_autoptr(GList) list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    return out;
}

// Depth first, testing a widget before its children, so the outermost match wins. Internal
// children, which gtk_container_get_children leaves out, are not searched.
GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    if (match(root)) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c; c = c->next)
        if (GtkWidget* found = find_widget(GTK_WIDGET(c->data), match)) return found;
    return nullptr;
}

GtkWidget* button_labelled(GtkWidget* bar, const std::string& label) {
    for (GtkWidget* b : children_of(gtk_info_bar_get_action_area(GTK_INFO_BAR(bar))))
        if (GTK_IS_BUTTON(b) && gtk_button_get_label(GTK_BUTTON(b)) == label) return b;
    return nullptr;
}

// Appends to `names` in tree order without clearing it. A hidden widget ends the descent, so a
// visible button inside a hidden box is not listed. A button without an accessible name adds an
// empty string, which lets a test notice it.
void shown_button_names(GtkWidget* widget, std::vector<std::string>& names) {
    if (!gtk_widget_get_visible(widget)) return;
    if (GTK_IS_BUTTON(widget)) {
        const gchar* name = atk_object_get_name(gtk_widget_get_accessible(widget));
        names.push_back(name ? name : "");
        return;
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) shown_button_names(GTK_WIDGET(c->data), names);
}

void pump_for(std::chrono::milliseconds duration) {
    // The condition is never met, so pump_until runs the main loop for the whole duration.
    pump_until([] { return false; }, duration);
}

// Builds the shell on a runtime and a state that it refers to, which is why the destructor takes
// things down in a set order. The extension directory and the timeouts are set before
// setup_main_window, so that they are in place when the window is made. Throws with the setup's
// own message when that fails.
ShellWindow::ShellWindow(std::filesystem::path page_extension_dir)
    : runtime_(std::make_unique<Runtime>(2)) {
    shell_ = std::make_unique<app::Shell>(state_, *runtime_, test_config_dir());
    shell_->contexts.page_extension_dir = std::move(page_extension_dir);
    shell_->env.timeouts.tcp = 3s;
    shell_->env.timeouts.tls = 3s;
    auto ready = app::setup_main_window(*shell_);
    if (!ready) throw std::runtime_error(ready.error());
}

// The order matters: windows first, then the relay, the wake-ups, the runtime with its threads,
// what is left in the main loop's queue, and the shell last. The first loop counts on a destroyed
// window taking itself out of `windows`.
ShellWindow::~ShellWindow() {
    // The main window and those its pages opened.
    while (!shell_->windows.empty()) gtk_widget_destroy(shell_->windows.back()->window);
    // Not among them when it said that the sandbox cannot start.
    if (shell_->window) gtk_widget_destroy(shell_->window);
    state_.running_relay.set(std::nullopt);
    // Before the runtime it wakes: a network change may still be heard while the queue runs.
    shell_->wakeups.reset();
    runtime_.reset();
    // No thread is left to queue work: what is queued for the main loop runs now, before the
    // shell it may refer to goes.
    pump_ready();
    shell_.reset();
}

// Empty when there is no view or when the view has not been given an address yet.
std::string ShellWindow::uri() {
    const gchar* u = view() ? webkit_web_view_get_uri(view()) : nullptr;
    return u ? u : "";
}

namespace {

// Shared by the waiting caller and the callback. A failure is put in `result` as text beginning
// with "error: ". It cannot be taken for a string from the page, because that arrives as JSON and
// begins with a quotation mark.
struct JsCall {
    bool done = false;
    std::string result;
};

// Calls WebKit never answered (one issued while the page is being replaced can be dropped):
// kept, so that a late answer still has somewhere to go.
std::vector<std::shared_ptr<JsCall>>& abandoned_calls() {
    static std::vector<std::shared_ptr<JsCall>> calls;
    return calls;
}

void js_finished(GObject* source, GAsyncResult* res, gpointer data) {
    // Takes over the heap-allocated shared_ptr passed as user data, so the callback's share is
    // released however the function ends.
    std::unique_ptr<std::shared_ptr<JsCall>> holder(static_cast<std::shared_ptr<JsCall>*>(data));
    JsCall& call = **holder;
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (!value) {
        call.result = std::string("error: ") + (error ? error->message : "?");
    } else if (jsc_value_is_undefined(value)) {
        // JSON has no form for undefined, so it is given as a bare word, unlike the page string
        // "undefined", which keeps its quotes.
        call.result = "undefined";
    } else {
        g_autofree char* json = jsc_value_to_json(value, 0);
        call.result = json ? json : "undefined";
    }
    call.done = true;
}

}  // namespace

// `body` is the body of an async function: it needs its own `return` to give a value, and it may
// use `await`. The result is JSON, so a returned string still has its quotes.
std::string js_in(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
    if (!view) return "error: no view";
    auto call = std::make_shared<JsCall>();
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, js_finished,
                                                   new std::shared_ptr<JsCall>(call));
    if (!pump_until([&] { return call->done; }, limit)) {
        // The caller stops waiting, but WebKit may still call js_finished later.
        abandoned_calls().push_back(call);
        return "error: no answer";
    }
    return call->result;
}

// Same result format and failures as js_in, run in the main view.
std::string ShellWindow::js(const std::string& body, std::chrono::milliseconds limit) {
    return js_in(view(), body, limit);
}

bool ShellWindow::wait_js(const std::string& expr, std::chrono::milliseconds timeout) {
    // A question lost in a page change is simply asked again.
    return pump_until([&] { return js("return !!(" + expr + ");", 5s) == "true"; }, timeout);
}

bool page_loaded(WebKitWebView* view, const std::string& prefix) {
    const gchar* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    // The address is compared before js_in is called, because js_in runs the main loop and the
    // view may replace its address string meanwhile. The script is also the costly check, so it is
    // asked only of a view that is at the right address and not loading.
    return uri && std::string_view(uri).starts_with(prefix) && !webkit_web_view_is_loading(view) &&
           js_in(view, "return document.readyState;") == "\"complete\"";
}

bool ShellWindow::wait_loaded(const std::string& prefix, std::chrono::milliseconds timeout) {
    return pump_until([&] { return page_loaded(view(), prefix); }, timeout);
}

bool ShellWindow::reload_until_certificate_page() {
    const std::string shown =
        "document.body && document.body.innerText.includes('Certificat du serveur différent')";
    // More than the connections a relay ever holds ready.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string before = uri();
        webkit_web_view_reload(view());
        if (!wait_loaded(before.substr(0, before.find('/', 7)))) return false;
        if (js("return " + shown + ";") == "true") return true;
    }
    return false;
}

// Gives the id of the one view not hidden, without its prefix: "view-saved" becomes "saved". An
// empty string means that none is shown, and "several" that more than one is.
std::string ShellWindow::visible_view() {
    std::string r =
        js("const v = [...document.querySelectorAll('.view')].filter(e => !e.hidden);"
           "return v.length > 1 ? 'several' : v.length ? v[0].id.replace('view-', '') : '';");
    return r.size() >= 2 ? r.substr(1, r.size() - 2) : r;
}

void ShellWindow::screenshot(const std::string& name) {
    // Two animation frames: the last change has been composited and shown.
    js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
    // The X server shows what was composited a moment later; nothing tells when.
    pump_for(150ms);
    // The command goes through a shell with the path in single quotes, so `name` must not hold
    // one.
    std::string cmd = "import -window root '" + std::string(QOR_SCREENSHOT_DIR) + "/" + name +
                      ".png' >/dev/null 2>&1";
    // The result is ignored on purpose: a screenshot that cannot be taken does not fail the test.
    // The main loop stands still while the command runs.
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

// Runs `source` as a script of the page rather than as a function body, so the globals it defines
// remain for later calls to js. False when it throws or gives no answer within 60 seconds.
bool ShellWindow::run_script(const std::string& source) {
    if (!view()) return false;
    auto call = std::make_shared<JsCall>();
    webkit_web_view_evaluate_javascript(view(), source.c_str(), static_cast<gssize>(source.size()),
                                        nullptr, nullptr, nullptr, js_finished,
                                        new std::shared_ptr<JsCall>(call));
    if (!pump_until([&] { return call->done; }, 60s)) {
        abandoned_calls().push_back(call);
        return false;
    }
    return !call->result.starts_with("error: ");
}

// An empty string means that nothing serious was found. Every failure on the way comes back as
// text too, so a test that expects an empty string also fails when axe could not run.
std::string ShellWindow::serious_accessibility_violations() {
    // A new page loses the script, so it is loaded again whenever the current page does not have
    // it.
    if (js("return typeof axe;") != "\"object\"") {
        const std::string axe = read_file(QOR_AXE_SCRIPT);
        if (axe.empty())
            return "axe-core is missing (" QOR_AXE_SCRIPT "): run scripts/install-deps";
        if (!run_script(axe)) return "axe-core could not be loaded into the page";
    }
    const std::string found =
        js("const result = await axe.run(document, {resultTypes: ['violations']});"
           "return result.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')"
           "  .map(v => v.id + ' (' + v.impact + '): ' + v.nodes.map(n => n.target.join(' "
           "')).join(', '))"
           "  .join('\\n');");
    // Only a JSON string loses its quotes; an "error: " text stays whole. Line breaks between
    // violations remain written as \n.
    return found.size() >= 2 && found.front() == '"' ? found.substr(1, found.size() - 2) : found;
}

bool ShellWindow::focus_view() {
    if (!shell_->window) return false;
    gtk_window_present(GTK_WINDOW(shell_->window));
    gtk_widget_grab_focus(GTK_WIDGET(view()));
    // Presenting a window is only a request. It becomes active when the focus event comes back
    // through the main loop, so this has to pump.
    return pump_until([&] { return gtk_window_is_active(GTK_WINDOW(shell_->window)); }, 5s);
}

// Puts a press and its release in GDK's own queue, then lets the loop deliver them. The view must
// be realized, since its GdkWindow receives the events.
void ShellWindow::press(guint keyval, GdkModifierType state) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view()));
    GdkDisplay* display = gdk_window_get_display(window);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    g_autofree GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the event's window, so the event must hold one of
        // its own.
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = state;
        event->key.keyval = keyval;
        event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
        event->key.group = count > 0 ? static_cast<guint8>(keys[0].group) : 0;
        gdk_event_set_device(event, keyboard);
        gdk_event_put(event);
        // gdk_event_put queued a copy, so this one is ours to free.
        gdk_event_free(event);
    }
    pump_ready();
}

// Takes `text` one byte at a time, each as one character, so it is meant for ASCII: an accented
// letter in UTF-8 would become two keys.
void ShellWindow::type(const std::string& text) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    for (char c : text) {
        const guint keyval = gdk_unicode_to_keyval(static_cast<unsigned char>(c));
        g_autofree GdkKeymapKey* keys = nullptr;
        gint count = 0;
        gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count);
        // The second level of a key is reached with Shift.
        press(keyval, count > 0 && keys[0].level == 1 ? GDK_SHIFT_MASK : GdkModifierType(0));
    }
}

void activate(ShellWindow& w, const std::string& id) {
    ASSERT_TRUE(w.focus_view());
    // The comma expression moves the focus and then yields whether it took. A hidden or disabled
    // element refuses it, and Return would then go to whatever had the focus before.
    ASSERT_TRUE(w.wait_js("(document.getElementById('" + id +
                          "').focus(), document.activeElement.id === '" + id + "')"));
    w.press(GDK_KEY_Return);
}

// Text that is not a JSON string, such as a number, true or an "error: " message, comes back
// unchanged.
std::string unquote(const std::string& json) {
    if (json.size() < 2 || json.front() != '"') return json;
    std::string out;
    for (size_t i = 1; i + 1 < json.size(); ++i) {
        // The bound keeps the closing quote from being taken as the escaped character.
        if (json[i] == '\\' && i + 2 < json.size()) {
            char c = json[++i];
            out += c == 'n' ? '\n' : c;
        } else {
            out += json[i];
        }
    }
    return out;
}

// Waits rather than looking once. While the element does not exist the script throws, which counts
// as not yet.
bool shows(ShellWindow& w, const std::string& view) {
    return w.wait_js("!document.getElementById('view-" + view + "').hidden");
}

// Reads to the end without asking for the size, which also suits /proc, whose files report a size
// of 0. A file that cannot be opened reads as empty.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A final line break adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every eighth colon becomes a line break: a fingerprint of 32 pairs has 31 colons, of which the
// 8th, 16th and 24th are replaced, giving four lines of eight pairs.
std::string display_form(const std::string& fingerprint) {
    std::string out;
    int piece = 0;
    for (char c : fingerprint) {
        if (c == ':') {
            ++piece;
            out += (piece % 8 == 0) ? '\n' : ':';
        } else {
            out += c;
        }
    }
    return out;
}

// The processes below this one, by the parent of each.
std::vector<pid_t> descendants() {
    // Reads /proc once to map each parent to its children, then walks down from this process,
    // which is not itself in the result.
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read; its file then reads as empty, has
        // no parenthesis and is skipped.
        std::string stat = read_file(entry.path() / "stat");
        // "PID (COMM) STATE PPID ...", where COMM may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // Past the last parenthesis and the space after it: "42 (a b) c) S 7 ..." leaves "S 7
        // ...", so the parent is 7.
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    std::vector<pid_t> found, todo{getpid()};
    while (!todo.empty()) {
        const pid_t next = todo.back();
        todo.pop_back();
        for (pid_t child : children[next]) {
            found.push_back(child);
            todo.push_back(child);
        }
    }
    return found;
}

// With an error code nothing is thrown: a process that has gone, or whose link may not be read,
// gives an empty string that matches no name.
std::string link_of(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::read_symlink(p, ec).string();
}

// The web processes this process started.
std::vector<pid_t> web_processes() {
    // Goes by the executable's link because the name in `stat` is cut to 15 characters and this
    // one has 16.
    std::vector<pid_t> found;
    for (pid_t pid : descendants())
        if (link_of("/proc/" + std::to_string(pid) + "/exe").ends_with("/WebKitWebProcess"))
            found.push_back(pid);
    return found;
}

void kill_web_processes() {
    // SIGKILL cannot be caught, so the page gets no chance to tidy up. The call does not wait for
    // the deaths: the caller pumps until the window has noticed.
    for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
}

// Gives the view a motion event at its centre; the real pointer does not move. gtk_widget_event
// runs the widget's handlers directly instead of queueing, and pump_ready then runs what they left
// for the main loop.
void ShellWindow::move_pointer() {
    GtkWidget* widget = GTK_WIDGET(view());
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = gtk_widget_get_allocated_width(widget) / 2.0;
    event->motion.y = gtk_widget_get_allocated_height(widget) / 2.0;
    gdk_event_set_device(event, pointer);
    gtk_widget_event(widget, event);
    gdk_event_free(event);
    pump_ready();
}

}  // namespace qor::test
