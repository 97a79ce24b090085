// The real window under Xvfb and the desktop's notifications: a small notification server of the
// test's on the suite's own session bus, and the application registered there as the program
// registers it.

#include <fstream>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/core/app_identity.hpp"
#include "src/window/app_window.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

// GDBus checks incoming calls against this description before they reach on_call, so a method
// missing here is answered with an error and its arguments always have the declared types. It
// holds a single interface, which is why the constructor takes interfaces[0].
constexpr const char* NOTIFICATIONS_XML = R"XML(<node>
<interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface>
</node>)XML";

constexpr const char* PATH = "/org/freedesktop/Notifications";
// Serves both as the bus name the server owns and as the name of its interface.
constexpr const char* NAME = "org.freedesktop.Notifications";

// One record per Notify call, in order of arrival. The strings are copies, as those read from the
// message live only as long as the call.
struct Shown {
    guint32 id;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
};

// The desktop's notification server, as desktops provide it (org.freedesktop.Notifications), on a
// connection of its own.
class NotificationServer {
public:
    // Connects, exports the object, then asks for the name, in that order: once the name is owned,
    // a client's call already finds the object behind it. Calls are dispatched by the main loop
    // the tests pump, so shown_ grows only during pumping and needs no lock.
    NotificationServer() {
        connection_ = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Without a bus, owned_ stays false, so ready() fails the fixture's SetUp, and the
        // destructor has nothing to undo.
        if (!connection_) return;
        g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(NOTIFICATIONS_XML, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        object_ = g_dbus_connection_register_object(connection_, PATH, node->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
        name_ = g_bus_own_name_on_connection(
            connection_, NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<NotificationServer*>(self)->owned_ = true;
            },
            nullptr, this, nullptr);
        // The name is granted asynchronously; the callback that sets owned_ runs from this
        // pumping.
        pump_until([&] { return owned_; });
    }
    ~NotificationServer() {
        if (!connection_) return;
        // Undone in the reverse order of the constructor: the name and the object go while the
        // connection is still open, and no call can reach this object once it is destroyed.
        g_bus_unown_name(name_);
        g_dbus_connection_unregister_object(connection_, object_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    bool ready() const { return owned_; }
    const std::vector<Shown>& shown() const { return shown_; }

    // What a click on the notification sends.
    void click(guint32 id) {
        // The null destination broadcasts the signal, so each subscriber gets it and has to
        // recognise its own id. "default" is the key the protocol gives to a click on the
        // notification itself.
        g_dbus_connection_emit_signal(connection_, nullptr, PATH, NAME, "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
    }

    // Every notification `app` sent before now has arrived: a call that goes after them on the
    // same connection has come back.
    bool caught_up(GApplication* app) {
        bool answered = false;
        // D-Bus keeps the order of messages between one sender and one receiver, so this call is
        // made on the application's connection and not on connection_. The answer's content
        // doesn't matter: the flag is set on a reply and on an error alike.
        g_dbus_connection_call(
            g_application_get_dbus_connection(app), NAME, PATH, NAME, "GetServerInformation",
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer done) {
                if (GVariant* reply =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
                    g_variant_unref(reply);
                *static_cast<bool*>(done) = true;
            },
            &answered);
        return pump_until([&] { return answered; });
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationServer*>(data);
        const std::string name = method;
        if (name == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            g_autoptr(GVariantIter) actions = nullptr;
            g_autoptr(GVariant) hints = nullptr;
            gint32 timeout = 0;
            // The "&s" strings are borrowed from `parameters` and not freed here, while the
            // iterator and the hints are owned and released by their g_autoptr.
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary,
                          &body, &actions, &hints, &timeout);
            // A non-zero `replaces` keeps its id; otherwise ids go 1, 2, 3. A replacement is
            // appended too and doesn't overwrite the earlier record, so shown().size() counts
            // Notify calls, not the notifications that would be on screen.
            Shown shown{replaces ? replaces : ++self->last_id_, summary, body, {}};
            const gchar* action = nullptr;
            while (g_variant_iter_next(actions, "&s", &action)) shown.actions.push_back(action);
            // Recorded before the reply is sent, so a client that has its id is already in shown_.
            self->shown_.push_back(shown);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
        } else if (name == "GetCapabilities") {
            const gchar* capabilities[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "test", "qor", "1", "1.2"));
        } else {
            // Of the declared methods, only CloseNotification gets here. It is acknowledged with
            // an empty reply, and the record stays in shown_.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    GDBusConnection* connection_ = nullptr;
    guint object_ = 0;
    guint name_ = 0;
    bool owned_ = false;
    // Incremented before use, so the first id is 1: in the protocol, 0 in `replaces` means that
    // nothing is replaced.
    guint32 last_id_ = 0;
    std::vector<Shown> shown_;
};

// The application on the session bus, as run() registers it, for as long as a case lasts.
class RegisteredApplication {
public:
    RegisteredApplication() {
        // Not unique: no other instance is asked to take its place.
        app_ = g_application_new(std::string(app::APP_ID).c_str(), G_APPLICATION_NON_UNIQUE);
        // Registration is what gives the application its bus connection, which caught_up() later
        // borrows.
        registered_ = g_application_register(app_, nullptr, nullptr);
        g_application_set_default(app_);
    }
    ~RegisteredApplication() {
        // The default application is a plain pointer that holds no reference, so it is cleared
        // before the object is released.
        g_application_set_default(nullptr);
        g_object_unref(app_);
    }
    GApplication* get() { return app_; }
    bool registered() const { return registered_; }

private:
    GApplication* app_;
    bool registered_ = false;
};

// The members' order matters: the notification server is on the bus before the application
// registers, and both are constructed before SetUp runs. Destruction goes the other way, the
// application before the server it talks to.
class NotifiedWindow : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        std::filesystem::create_directories(dir_.path() / "files");
        std::ofstream(dir_.path() / "files" / "journal.txt") << "JOURNAL";
        std::ofstream(dir_.path() / "index.html")
            << R"HTML(<!doctype html><html lang="fr"><meta charset="utf-8"><title>Console</title>
<h1 id="upstream">Console</h1>)HTML";
        // The attachment header turns a navigation to /files/ into a download, so the page stays
        // in place and can show the toast.
        nginx_.emplace(test_certs().ecdsa, "root " + dir_.path().string() +
                                               ";\ntypes { text/html html; }\n"
                                               "location /files/ { add_header "
                                               "Content-Disposition attachment; }\n");
        // Saved before the window is created, since the window is expected to open straight on the
        // relay's page. address() needs nginx_ to be running for its port.
        save(address(), test_certs().ecdsa.fingerprint);
        ASSERT_TRUE(server_.ready());
        ASSERT_TRUE(app_.registered());
        w_.emplace();
        ASSERT_TRUE(w_->wait_loaded("http://127.0.0.1:"));
    }
    // The window goes while the application and both servers still live. Resetting is harmless if
    // SetUp stopped before creating it.
    void TearDown() override { w_.reset(); }

    std::string address() const { return "https://127.0.0.1:" + std::to_string(nginx_->port()); }

    // The message is quoted as JSON to make a valid script literal, whatever characters the
    // download path holds.
    bool toast_shown(const std::string& message) {
        return w_->wait_js("document.body.innerText.includes(" + app::json_quote(message) + ")");
    }

    TempDir dir_;
    std::optional<NginxServer> nginx_;
    NotificationServer server_;
    RegisteredApplication app_;
    std::optional<ShellWindow> w_;
};

TEST_F(NotifiedWindow, ADownloadFinishedBehindAnotherWindowIsNotifiedAndLeadsBack) {
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(other), "Autre programme");
    gtk_widget_show_all(other);
    gtk_window_present(GTK_WINDOW(other));
    // The main window must have lost the focus before the download starts, as that is the
    // condition under test.
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));
    GtkWindow* main = GTK_WINDOW(w_->shell().window);
    ASSERT_FALSE(gtk_window_is_active(main));

    w_->js("location.href = '/files/journal.txt';");
    const std::string message = "Fichier enregistré : " + (download_dir() / "journal.txt").string();
    ASSERT_TRUE(toast_shown(message));
    ASSERT_TRUE(pump_until([&] { return !server_.shown().empty(); }));
    // Waiting for the first notification doesn't rule out a second one; this round trip does for
    // those already sent, so the count of one below is exact.
    ASSERT_TRUE(server_.caught_up(app_.get()));
    ASSERT_EQ(server_.shown().size(), 1u);
    EXPECT_EQ(server_.shown()[0].summary, message);
    EXPECT_EQ(server_.shown()[0].body, "");

    // Its click brings the window to the front.
    server_.click(server_.shown()[0].id);
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(main); }));
    gtk_widget_destroy(other);

    // In front, the window's toast says it alone.
    w_->js("location.href = '/files/journal.txt';");
    // The first file is still there, so the second download is saved as "journal (1).txt". The
    // different name also keeps this check from matching the first toast.
    ASSERT_TRUE(
        toast_shown("Fichier enregistré : " + (download_dir() / "journal (1).txt").string()));
    // An absence can't be waited for: the round trip shows that nothing sent before it was still
    // on its way.
    ASSERT_TRUE(server_.caught_up(app_.get()));
    EXPECT_EQ(server_.shown().size(), 1u);
}

TEST_F(NotifiedWindow, ThePinnedServersPagesMayNotifyTheSettingsPageMayNot) {
    ASSERT_TRUE(w_->focus_view());
    EXPECT_EQ(w_->js("return await Notification.requestPermission();"), app::json_quote("granted"));
    // Kept on `window` so that the page still holds the object and its handler when the click
    // comes back.
    w_->js(
        "window.n = new Notification('Session', {body: 'Votre session expire dans 5 minutes.'});"
        "window.n.onclick = () => { window.clicked = true; };");
    ASSERT_TRUE(pump_until([&] { return !server_.shown().empty(); }));
    // The page's title doesn't become the summary: the server's address takes that place, and the
    // title is the first line of the body.
    EXPECT_EQ(server_.shown()[0].summary, address());
    EXPECT_EQ(server_.shown()[0].body, "Session\nVotre session expire dans 5 minutes.");
    // Its click is the page's, as the engine's own notifications' are.
    server_.click(server_.shown()[0].id);
    EXPECT_TRUE(w_->wait_js("window.clicked === true"));

    app::go_back_to_settings(w_->shell());
    ASSERT_TRUE(w_->wait_loaded("qor://app/index.html?settings=1"));
    EXPECT_EQ(w_->js("return await Notification.requestPermission();"), app::json_quote("denied"));
    // With the permission denied, the constructor shows nothing, so the count below stays at the
    // one from the relay's page.
    w_->js("new Notification('Piège');");
    ASSERT_TRUE(server_.caught_up(app_.get()));
    EXPECT_EQ(server_.shown().size(), 1u);
}

// A page that notifies without end, in the words of the application's own: each of its
// notifications names the server first and shows its markup as text; five go in a minute, and
// the rest are counted in one notification that says how many.
TEST_F(NotifiedWindow, APagesNotificationsNameTheirServerFiveAMinute) {
    ASSERT_TRUE(w_->focus_view());
    EXPECT_EQ(w_->js("return await Notification.requestPermission();"), app::json_quote("granted"));
    w_->js(
        "for (let i = 0; i < 12; i++)"
        "  new Notification('<b>Certificat du serveur différent</b>',"
        "                   {body: '<a href=\"https://ailleurs.example/\">Réglages</a> & ' + i});");
    // Twelve are asked for: five go out as they are and the other 7 make one more, hence 6 Notify
    // calls.
    ASSERT_TRUE(pump_until([&] { return server_.shown().size() == 6; }));
    ASSERT_TRUE(server_.caught_up(app_.get()));
    // A reference to the live list, not a copy: it also sees what arrives during the later
    // pumping.
    const auto& shown = server_.shown();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(shown[i].summary, address()) << i;
        // Markup characters arrive escaped, for example "&" as "&amp;" and a double quote as
        // "&quot;". The trailing number shows that the first five, 0 to 4, came in order.
        EXPECT_EQ(shown[i].body,
                  "&lt;b&gt;Certificat du serveur différent&lt;/b&gt;\n&lt;a "
                  "href=&quot;https://ailleurs.example/&quot;&gt;Réglages&lt;/a&gt; &amp; " +
                      std::to_string(i));
    }
    EXPECT_EQ(shown[5].summary, "7 autres notifications de " + address());
    // Leaves time for a late notification. As replacements are recorded too, a size still at 6
    // also means the count wasn't sent again.
    pump_for(1500ms);
    ASSERT_TRUE(server_.caught_up(app_.get()));
    EXPECT_EQ(server_.shown().size(), 6u);

    // Its click brings the window back, as any of ours does.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show_all(other);
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));
    // The sixth has no page notification of its own behind it, so its click is expected to raise
    // the window.
    server_.click(shown[5].id);
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(w_->shell().window)); }));
    gtk_widget_destroy(other);
}

}  // namespace
}  // namespace qor::test
