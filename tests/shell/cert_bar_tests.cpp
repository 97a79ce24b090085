// The real window under Xvfb when the server's certificate changes behind an open page: the bar
// that says so whatever the page shows, and the new fingerprint as the user reads it.

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/widgets/cert_bar.hpp"
#include "src/window/app_window.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

// A bastion behind a switch: it presents the pinned certificate until change_certificate(),
// then another one, from the next connection on.
class ChangingBastion {
public:
    explicit ChangingBastion(const std::string& server_body)
        : pinned_(test_certs().ecdsa, server_body),
          other_(test_certs().other, server_body),
          proxy_(pinned_.port()) {}
    std::string address() const { return "https://127.0.0.1:" + std::to_string(proxy_.port()); }
    void change_certificate() { proxy_.switch_to(other_.port()); }

private:
    NginxServer pinned_;
    NginxServer other_;
    SwitchingProxy proxy_;
};

// A page with a field standing for a console, and an API its script calls.
class ConsolePage {
public:
    ConsolePage() {
        std::ofstream(dir_.path() / "index.html")
            << "<!doctype html><html lang=\"fr\"><title>Bastion</title><h1 id=\"upstream\">Bastion "
               "Qor</h1>"
               "<input id=\"console\" aria-label=\"Console\" autocomplete=\"off\">";
    }
    std::string server_body() const {
        return "root " + dir_.path().string() +
               ";\n"
               "types { text/html html; }\n"
               "location = /api { default_type application/json; return 200 '{\"ok\":true}'; }\n";
    }

private:
    TempDir dir_;
};

GtkWidget* bar_of(ShellWindow& w) {
    return w.shell().windows.at(0)->cert_bar;
}

// Shown and given its place: until then a screen reader is told it is not showing.
bool laid_out(GtkWidget* widget) {
    GtkAllocation at;
    gtk_widget_get_allocation(widget, &at);
    return shown(widget) && (at.x + at.width > 0 || at.y + at.height > 0);
}

// The icon button GTK puts beside the action area.
GtkWidget* close_button(GtkWidget* bar) {
    GtkWidget* actions = gtk_info_bar_get_action_area(GTK_INFO_BAR(bar));
    for (GtkWidget* c : children_of(gtk_widget_get_parent(actions)))
        if (c != actions && GTK_IS_BUTTON(c)) return c;
    return nullptr;
}

// What a screen reader is given: "role: name" of the object and of each named descendant that
// is showing, depth first.
void accessible_tree(AtkObject* object, std::vector<std::string>& out) {
    g_autoptr(AtkStateSet) states = atk_object_ref_state_set(object);
    if (!atk_state_set_contains_state(states, ATK_STATE_SHOWING)) return;
    const gchar* name = atk_object_get_name(object);
    if (name && *name)
        out.push_back(std::string(atk_role_get_name(atk_object_get_role(object))) + ": " + name);
    for (gint i = 0; i < atk_object_get_n_accessible_children(object); ++i) {
        g_autoptr(AtkObject) child = atk_object_ref_accessible_child(object, i);
        if (child) accessible_tree(child, out);
    }
}

// The view sends each key once the page has taken the one before: the value is waited for.
bool console_holds(ShellWindow& w, const std::string& value) {
    return w.wait_js("document.getElementById('console').value === " + app::json_quote(value), 5s);
}

// The page's own requests after the change, until one is answered with the relay's page, which the
// page never shows (connections the relay made before the change may serve a request or two).
void page_fetches(ShellWindow& w) {
    EXPECT_EQ(w.js("for (let i = 0; i < 20; ++i) if ((await fetch('/api')).status === 502) return "
                   "502; return 200;"),
              "502");
}

TEST_F(WindowTest, ACertificateChangeBehindTheOpenPageShowsTheBar) {
    ConsolePage page;
    ChangingBastion bastion(page.server_body());
    save(bastion.address(), test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    const std::string relay_page = w.uri();
    GtkWidget* bar = bar_of(w);
    EXPECT_FALSE(shown(bar));
    ASSERT_TRUE(w.focus_view());
    w.js("document.getElementById('console').focus();");
    w.type("ab");
    ASSERT_TRUE(console_holds(w, "ab"));

    bastion.change_certificate();
    page_fetches(w);
    ASSERT_TRUE(pump_until([&] { return laid_out(bar); }));
    EXPECT_EQ(gtk_info_bar_get_message_type(GTK_INFO_BAR(bar)), GTK_MESSAGE_WARNING);
    std::vector<std::string> read;
    accessible_tree(gtk_widget_get_accessible(bar), read);
    const std::vector<std::string> expected = {
        "info bar: Certificat du serveur différent",
        "label: Certificat du serveur différent",
        "label: Comparez la nouvelle empreinte avec celle affichée sur le serveur avant de "
        "l'accepter dans les "
        "réglages.",
        "push button: Réglages",
        "push button: Recharger",
        "push button: Fermer",
    };
    EXPECT_EQ(read, expected);
    // The keys stay with the console.
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(w.shell().window)), GTK_WIDGET(w.view()));
    EXPECT_EQ(w.js("return document.activeElement.id;"), app::json_quote("console"));
    w.type("c");
    EXPECT_TRUE(console_holds(w, "abc"));
    EXPECT_EQ(w.uri(), relay_page) << "the page stays as it was";
    w.screenshot("11-certificate-bar");

    // In the narrowest window the bar still fits.
    GtkWindow* window = GTK_WINDOW(w.shell().window);
    gtk_window_resize(window, 380, 800);
    int width = 0, height = 0;
    ASSERT_TRUE(pump_until(
        [&] {
            gtk_window_get_size(window, &width, &height);
            return width == 380;
        },
        5s))
        << width;
    w.screenshot("12-certificate-bar-narrow");
    gtk_window_resize(window, 1200, 800);

    // Closed, it goes.
    ASSERT_NE(close_button(bar), nullptr);
    gtk_button_clicked(GTK_BUTTON(close_button(bar)));
    EXPECT_FALSE(shown(bar));

    // "Recharger": the relay's page with the new fingerprint, and no bar over it.
    page_fetches(w);
    ASSERT_TRUE(pump_until([&] { return shown(bar); }));
    gtk_button_clicked(GTK_BUTTON(button_labelled(bar, "Recharger")));
    ASSERT_TRUE(w.wait_js(
        "document.body && document.body.innerText.includes('Certificat du serveur différent')"));
    EXPECT_NE(unquote(w.js("return document.body.innerText;")).find(test_certs().other.fingerprint),
              std::string::npos);
    EXPECT_EQ(w.uri(), relay_page);
    pump_for(500ms);
    EXPECT_FALSE(shown(bar)) << "the window's own navigation never shows the bar";

    // From the relay's page too, by keyboard alone: Tab leaves the page for the bar, and
    // "Réglages" leads to the settings page with the saved server.
    page_fetches(w);
    ASSERT_TRUE(pump_until([&] { return shown(bar); }));
    ASSERT_TRUE(w.focus_view());
    GtkWidget* settings = button_labelled(bar, "Réglages");
    const auto in_bar = [&] {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w.shell().window));
        return focus && gtk_widget_is_ancestor(focus, bar);
    };
    for (int i = 0; i < 8 && !in_bar(); ++i) {
        w.press(GDK_KEY_Tab);
        // The page answers each key in its own time; the focus leaves it when it has no more to
        // give.
        pump_until(in_bar, 300ms);
    }
    // The first of the bar's buttons, as they are drawn and read.
    ASSERT_TRUE(gtk_widget_has_focus(settings));
    // The keyboard goes through the buttons in the order they are drawn and read, and back.
    GtkWidget* reload = button_labelled(bar, "Recharger");
    GtkWidget* close = close_button(bar);
    w.press(GDK_KEY_Tab);
    EXPECT_TRUE(gtk_widget_has_focus(reload));
    w.press(GDK_KEY_Tab);
    EXPECT_TRUE(gtk_widget_has_focus(close));
    w.press(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    EXPECT_TRUE(gtk_widget_has_focus(reload));
    w.press(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    ASSERT_TRUE(gtk_widget_has_focus(settings));
    w.press(GDK_KEY_Return);
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(w, "saved"));
    EXPECT_EQ(w.js("return document.querySelector('#servers .server-address').textContent;"),
              app::json_quote(bastion.address()));
    EXPECT_FALSE(shown(bar));
    EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(w.view()))) << "the focus goes back to the page";
}

// Verdicts reach a page of the relay that runs now, never the settings page nor a relay replaced
// since (its last requests may still be answered after the next one has started).
TEST_F(WindowTest, OnlyTheRunningRelaysVerdictsAreShownAndNeverOverTheSettings) {
    NginxServer nginx(test_certs().ecdsa,
                      "location / { default_type text/html; return 200 'Bastion'; }");
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html"));
    GtkWidget* bar = bar_of(w);
    auto current = w.shell().env.new_relay_callbacks().on_cert_changed;
    std::thread(current).join();
    pump_for(300ms);
    EXPECT_FALSE(shown(bar)) << "over the settings page";

    save("https://127.0.0.1:" + std::to_string(nginx.port()), test_certs().ecdsa.fingerprint);
    app::open_settings(w.shell());
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(w, "saved"));
    w.js("document.querySelector('[data-action=connect]').click();");
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    auto replaced = w.shell().env.new_relay_callbacks().on_cert_changed;
    current = w.shell().env.new_relay_callbacks().on_cert_changed;
    std::thread(replaced).join();
    pump_for(300ms);
    EXPECT_FALSE(shown(bar)) << "from a replaced relay";
    std::thread(current).join();
    EXPECT_TRUE(pump_until([&] { return shown(bar); }));
}

// The server restarts: down when the page is loaded again, it has the window show the relay's
// page of an unreachable server; back with the pinned certificate, which the relay's own check
// finds a moment later, it has the window load the page again by itself, once.
TEST_F(WindowTest, AServerBackAfterARestartBringsThePageBackByItself) {
    ConsolePage page;
    NginxServer nginx(test_certs().ecdsa, page.server_body());
    SwitchingProxy proxy(nginx.port());
    save("https://127.0.0.1:" + std::to_string(proxy.port()), test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    ASSERT_TRUE(w.wait_js("document.getElementById('upstream') !== null"));

    proxy.switch_to(free_port());
    // The connections made ahead before it went down would still serve a request or two.
    app::wake_relay(w.shell());
    webkit_web_view_reload(w.view());
    ASSERT_TRUE(w.wait_js("document.body.innerText.includes('Serveur Qor injoignable')"));
    w.screenshot("19-server-unreachable");
    proxy.switch_to(nginx.port());
    ASSERT_TRUE(w.wait_js("document.getElementById('upstream') !== null", 30s));
    w.js("window.marker = 1;");
    pump_for(3s);
    EXPECT_EQ(w.js("return window.marker;"), "1") << "loaded again once";
    EXPECT_FALSE(shown(bar_of(w)));
}

// The lines of the fingerprint shown in `element`, as laid out on screen (white space left out).
std::vector<std::string> rendered_lines(ShellWindow& w, const std::string& element) {
    const std::string found = w.js(R"JS(
const rows = [];
const walker = document.createTreeWalker()JS" +
                                   element + R"JS(, NodeFilter.SHOW_TEXT);
const range = document.createRange();
let top = null;
for (let node; (node = walker.nextNode());) {
  for (let i = 0; i < node.data.length; i++) {
    if (/\s/.test(node.data[i])) continue;
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    // A character right after a line feed also has an empty box at the end of the line before.
    const rect = [...range.getClientRects()].filter(r => r.width > 0).pop();
    if (top === null || Math.abs(rect.top - top) > rect.height / 2) { rows.push(''); top = rect.top; }
    rows[rows.length - 1] += node.data[i];
  }
}
return rows.join(' ');
)JS");
    std::vector<std::string> lines;
    std::istringstream in(unquote(found));
    for (std::string line; in >> line;) lines.push_back(line);
    return lines;
}

// Every line holds whole pairs, and all of them.
void expect_whole_pairs(const std::vector<std::string>& lines, const std::string& fingerprint,
                        const std::string& where) {
    std::string digits, expected_digits;
    for (char c : fingerprint)
        if (c != ':') expected_digits += c;
    for (const auto& line : lines) {
        std::string hex;
        for (char c : line)
            if (c != ':') hex += c;
        EXPECT_EQ(hex.size() % 2, 0u)
            << where << ": a pair is cut at the end of \"" << line << "\"";
        EXPECT_NE(line.front(), ':') << where;
        digits += hex;
    }
    EXPECT_EQ(digits, expected_digits) << where;
}

bool resize(ShellWindow& w, int width) {
    gtk_window_resize(GTK_WINDOW(w.shell().window), width, 800);
    return pump_until([&] { return w.js("return innerWidth;") == std::to_string(width); }, 5s);
}

// Measured in the page, at the widest and the narrowest window: the fingerprint on the relay's
// page wraps, after a colon only; the settings page's are four lines of eight pairs.
TEST_F(WindowTest, FingerprintsWrapOnlyBetweenPairs) {
    ConsolePage page;
    ChangingBastion bastion(page.server_body());
    save(bastion.address(), test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    bastion.change_certificate();
    ASSERT_TRUE(w.reload_until_certificate_page());
    const std::string fp = test_certs().other.fingerprint;
    const std::string code =
        "[...document.querySelectorAll('code')].find(c => c.textContent.includes(':'))";
    EXPECT_EQ(unquote(w.js("return " + code + ".textContent;")), fp) << "copied whole";
    for (const int width : {1200, 380}) {
        ASSERT_TRUE(resize(w, width)) << width;
        const auto lines = rendered_lines(w, code);
        EXPECT_GE(lines.size(), 2u) << width << ": the fingerprint wraps";
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_EQ(lines[i].back(), ':') << width << ": " << lines[i];
        expect_whole_pairs(lines, fp, "relay page at " + std::to_string(width));
        w.screenshot("13-certificate-page-" + std::to_string(width));
    }
    EXPECT_EQ(w.serious_accessibility_violations(), "");

    // The settings page's three views of a fingerprint.
    w.js("[...document.querySelectorAll('a')].find(a => a.textContent === 'Réglages').click();");
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(w, "saved"));
    const auto check_settings = [&](const std::string& element, const std::string& shown_fp) {
        for (const int width : {1200, 380}) {
            ASSERT_TRUE(resize(w, width)) << width;
            const auto lines = rendered_lines(w, element);
            ASSERT_EQ(lines.size(), 4u) << element << " at " << width;
            for (const auto& line : lines)
                EXPECT_EQ(line.size(), 23u) << element << " at " << width << ": " << line;
            expect_whole_pairs(lines, shown_fp, element + " at " + std::to_string(width));
        }
    };
    const auto by_id = [](const std::string& id) {
        return "document.getElementById('" + id + "')";
    };
    check_settings("document.querySelector('#servers .fp')", test_certs().ecdsa.fingerprint);
    w.js("document.querySelector('[data-action=connect]').click();");
    ASSERT_TRUE(shows(w, "changed"));
    check_settings(by_id("changed-old"), test_certs().ecdsa.fingerprint);
    check_settings(by_id("changed-new"), fp);
    w.screenshot("14-changed-380");
    // Forgotten, then typed again: a new server, whose fingerprint is to be verified.
    w.js("document.querySelector('#view-changed [data-action=settings]').click();");
    ASSERT_TRUE(shows(w, "saved"));
    w.js(
        "document.querySelector('[data-action=forget]').click();"
        "document.querySelector('[data-action=forget-confirm]').click();");
    ASSERT_TRUE(shows(w, "address"));
    w.js("const f = document.getElementById('view-address'); f.elements.address.value = " +
         app::json_quote(bastion.address()) + "; f.requestSubmit();");
    ASSERT_TRUE(shows(w, "verify"));
    check_settings(by_id("verify-fp"), fp);
    ASSERT_TRUE(resize(w, 1200));
}

}  // namespace
}  // namespace qor::test
