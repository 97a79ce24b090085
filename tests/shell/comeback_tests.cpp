// The real window when the user comes back: after the page's process died, after a sleep or a new
// network, after a minute of reading.

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "harness.hpp"
#include "src/widgets/crash_notice.hpp"
#include "src/window/app_window.hpp"
#include "tests/support/support.hpp"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

app::AppWindow& main_window(ShellWindow& w) {
    return *w.shell().windows.front();
}

bool notice_shown(ShellWindow& w) {
    app::AppWindow& main = main_window(w);
    return gtk_widget_get_visible(main.crash_notice) && gtk_widget_get_mapped(main.crash_notice) &&
           !gtk_widget_get_visible(GTK_WIDGET(main.view));
}

// The notice's labels, in order, and its button.
std::vector<std::string> notice_texts(ShellWindow& w) {
    std::vector<std::string> texts;
    g_autoptr(GList) children =
        gtk_container_get_children(GTK_CONTAINER(main_window(w).crash_notice));
    for (GList* c = children; c; c = c->next) {
        if (GTK_IS_LABEL(c->data)) texts.push_back(gtk_label_get_text(GTK_LABEL(c->data)));
        if (GTK_IS_BUTTON(c->data)) texts.push_back(gtk_button_get_label(GTK_BUTTON(c->data)));
    }
    return texts;
}

GtkWidget* reload_button(ShellWindow& w) {
    g_autoptr(GList) children =
        gtk_container_get_children(GTK_CONTAINER(main_window(w).crash_notice));
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_BUTTON(c->data)) return GTK_WIDGET(c->data);
    return nullptr;
}

// The page's process is killed (by a fault, by the system for its memory): the window says so and
// loads the page again only when asked; a second death soon after says that too, and still waits.
TEST_F(WindowTest, APageWhoseProcessDiesShowsTheNoticeAndComesBackOnRecharger) {
    NginxServer nginx(test_certs().ecdsa,
                      "location / { default_type text/html; return 200 '<title>Bastion</title>"
                      "<h1>Bastion</h1>'; }");
    save("https://127.0.0.1:" + std::to_string(nginx.port()), test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    const std::string page = w.uri();

    kill_web_processes();
    ASSERT_TRUE(pump_until([&] { return notice_shown(w); }));
    EXPECT_EQ(notice_texts(w), (std::vector<std::string>{app::CRASH_TITLE, app::CRASH_TEXT,
                                                         app::CRASH_HINT, app::CRASH_RELOAD}));
    EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(main_window(w).crash_notice)),
              ATK_ROLE_ALERT);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(w.shell().window)), reload_button(w))
        << "Enter reloads";
    w.screenshot("crash-notice");

    gtk_button_clicked(GTK_BUTTON(reload_button(w)));
    ASSERT_TRUE(w.wait_loaded(page));
    EXPECT_FALSE(notice_shown(w));
    EXPECT_EQ(w.js("return document.title;"), "\"Bastion\"");

    kill_web_processes();
    ASSERT_TRUE(pump_until([&] { return notice_shown(w); }));
    EXPECT_EQ(notice_texts(w)[1], app::CRASH_AGAIN_TEXT);
    pump_for(1s);
    EXPECT_TRUE(notice_shown(w)) << "nothing reloads on its own";

    // The settings page likewise.
    app::open_settings(w.shell());
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    EXPECT_FALSE(notice_shown(w));
    kill_web_processes();
    ASSERT_TRUE(pump_until([&] { return notice_shown(w); }));
    gtk_button_clicked(GTK_BUTTON(reload_button(w)));
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    EXPECT_TRUE(shows(w, "saved"));
}

// A server that counts its connections and the requests they carry; each gets the same page.
class CountingBastion {
public:
    CountingBastion() : server_(test_certs().ecdsa, options()) {}
    std::string address() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
    int handshakes() const { return server_.handshakes(); }
    int requests() const { return requests_.load(); }
    // Every connection the server accepted has ended.
    bool all_closed() const { return server_.wait_closed(server_.accepted(), 0ms); }

private:
    TlsServerOptions options() {
        TlsServerOptions options;
        options.after_handshake = [this](SSL* ssl) {
            std::string head;
            char c;
            while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
                if (SSL_read(ssl, &c, 1) != 1) return;
                head += c;
            }
            ++requests_;
            const std::string page = "<title>Bastion</title><p>Bastion</p>";
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                "Content-Length: " +
                std::to_string(page.size()) + "\r\n\r\n" + page;
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl);
        };
        return options;
    }
    std::atomic<int> requests_{0};
    TlsTestServer server_;
};

// After a sleep or a new network the relay lets go of what it made ahead; when the user is back at
// the page (the pointer over the view, here), it makes connections again at once, without a
// request, at most once a second, and never for the settings page.
TEST_F(WindowTest, TheUserBackAtThePageFindsConnectionsReady) {
    CountingBastion bastion;
    save(bastion.address(), test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    ASSERT_TRUE(w.focus_view());  // the user was there a moment ago, which the relay heard
    pump_for(1100ms);

    const auto forgotten = [&] {
        app::wake_relay(w.shell());
        return pump_until([&] { return bastion.all_closed(); }, 5s);
    };
    ASSERT_TRUE(forgotten()) << "the wake-up let go of the connections made ahead";
    const int requests = bastion.requests();
    int made = bastion.handshakes();
    w.move_pointer();
    EXPECT_TRUE(pump_until([&] { return bastion.handshakes() >= made + 2; }, 5s));
    EXPECT_EQ(bastion.requests(), requests) << "no request was needed";

    // Within a second of the last, nothing more.
    ASSERT_TRUE(forgotten());
    made = bastion.handshakes();
    w.move_pointer();
    pump_for(300ms);
    EXPECT_EQ(bastion.handshakes(), made);
    pump_for(1s);
    w.move_pointer();
    EXPECT_TRUE(pump_until([&] { return bastion.handshakes() >= made + 2; }, 5s));

    app::open_settings(w.shell());
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(forgotten());
    made = bastion.handshakes();
    pump_for(1s);
    w.move_pointer();
    pump_for(500ms);
    EXPECT_EQ(bastion.handshakes(), made) << "the settings page prepares nothing";
}

}  // namespace
}  // namespace qor::test
