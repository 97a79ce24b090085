// The real window under Xvfb against a server whose login goes through an identity provider on
// another site: the pinned server on 127.0.0.1, a stand-in provider on 127.0.0.2 (another site:
// the relay's secret, for 127.0.0.1, is never its), whose certificate is made trusted for the test
// in the server's web context as the system's authorities would, and a third site on 127.0.0.3
// whose certificate nothing trusts. The window asks before it shows another site, shows it
// straight from the engine once the user says so, and the provider's answer comes back to the
// server through the relay.

#include <algorithm>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "relay/http/cookies.hpp"
#include "src/core/known_servers.hpp"
#include "src/widgets/header_bar.hpp"
#include "src/widgets/login_site_bar.hpp"
#include "src/window/app_window.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace qor::relay;
using namespace std::chrono_literals;
namespace {

constexpr const char* PROVIDER_HOST = "127.0.0.2";
constexpr const char* THIRD_HOST = "127.0.0.3";

// A site of the test: its files, and the requests it served, one line each, "METHOD TARGET
// body=… cookie=…".
class Site {
public:
    void write(const std::string& name, const std::string& body) const {
        std::ofstream(dir_.path() / name)
            << "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>" << name
            << "</title>" << body;
    }
    std::string root() const {
        const std::string d = dir_.path().string();
        return "root " + d +
               ";\n"
               "types { text/html html; }\n"
               "access_log " +
               d + "/requests.log roads;\n";
    }
    static NginxOptions options(const std::string& also_on = {},
                                const std::string& http_extra = {}) {
        NginxOptions options;
        options.http_extra =
            "log_format roads '$request_method $request_uri body=$request_body "
            "cookie=$http_cookie';\n" +
            http_extra;
        options.modules = {"ngx_http_echo_module.so"};
        options.also_on = also_on;
        return options;
    }
    std::vector<std::string> requests() const { return lines_of(dir_.path() / "requests.log"); }
    // The requests served whose method and target begin with `start`.
    std::size_t served(const std::string& start) const {
        const auto lines = requests();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(start); });
    }

private:
    TempDir dir_;
};

// The server's pages: a way to its login, which sends the window to the provider, and its answer
// to the provider's form, which opens the session when the code is the one the provider gave.
std::string server_body(const Site& site, std::uint16_t provider_port) {
    const std::string provider =
        "https://" + std::string(PROVIDER_HOST) + ":" + std::to_string(provider_port);
    return site.root() + "location = /login { return 302 " + provider +
           "/authorize?state=xyz; }\n"
           "location = /callback { default_type text/html; echo_read_request_body;"
           " echo_status 303; add_header Location /home always;"
           " add_header Set-Cookie $granted always; echo suite; }\n"
           "location = /home { default_type text/html;"
           " if ($http_cookie ~ \"__Host-qor_session=ok\") { return 200 '<!doctype html>"
           "<meta charset=\"utf-8\"><h1 id=\"session\">connecté</h1>'; }"
           " return 200 '<!doctype html><meta charset=\"utf-8\"><h1 id=\"session\">anonyme</h1>'; "
           "}\n";
}

const std::string GRANTED =
    "map $request_body $granted { \"~(^|&)code=sesame(&|$)\" "
    "\"__Host-qor_session=ok; Secure; Path=/; HttpOnly; SameSite=Lax\"; default \"\"; }";

std::string provider_body(const Site& site) {
    return site.root() +
           "location = /authorize { try_files /authorize.html =404; }\n"
           "location = /saml { default_type text/html; echo_read_request_body;"
           " echo '<!doctype html><h1 id=\"saml\">$request_body</h1>'; }\n";
}

std::string origin(const std::string& host, std::uint16_t port) {
    return "https://" + host + ":" + std::to_string(port);
}

GtkWidget* login_bar(ShellWindow& w) {
    return w.shell().windows.at(0)->login_site_bar;
}

// The header bar's title and subtitle, and whether it has the login site's style.
std::string header_of(ShellWindow& w) {
    GtkWidget* header = w.shell().windows.at(0)->header;
    const gchar* subtitle = gtk_header_bar_get_subtitle(GTK_HEADER_BAR(header));
    const bool styled =
        gtk_style_context_has_class(gtk_widget_get_style_context(header), app::LOGIN_SITE_STYLE);
    return std::string(gtk_header_bar_get_title(GTK_HEADER_BAR(header))) + " | " +
           (subtitle ? subtitle : "") + (styled ? " | login-site" : "");
}

std::vector<std::string> login_origins_of(const std::string& server) {
    for (const auto& known : app::load_known(test_config_dir()))
        if (known.address == server) return known.login_origins;
    return {};
}

// The three sites and the pinned server's home page; each case opens its own windows.
class LoginSiteWindow : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        provider_cert_ = make_cert(certs_.path(), "provider",
                                   {.common_name = PROVIDER_HOST, .alt_names = {"IP:127.0.0.2"}});
        const TestCert third_cert = make_cert(
            certs_.path(), "third", {.common_name = THIRD_HOST, .alt_names = {"IP:127.0.0.3"}});
        provider_.emplace(provider_cert_, provider_body(provider_site_),
                          Site::options(PROVIDER_HOST));
        third_.emplace(third_cert, third_site_.root(), Site::options(THIRD_HOST));
        server_.emplace(test_certs().ecdsa, server_body(server_site_, provider_->port()),
                        Site::options({}, GRANTED));
        server_address_ = "https://127.0.0.1:" + std::to_string(server_->port());
        provider_origin_ = origin(PROVIDER_HOST, provider_->port());
        third_origin_ = origin(THIRD_HOST, third_->port());
        server_site_.write("index.html", R"(<h1 id="home">Bastion</h1>
<a id="sso" href="/login">Se connecter avec le fournisseur</a>)");
        provider_site_.write(
            "authorize.html",
            "<h1 id=\"provider\">Fournisseur</h1><form method=\"post\" action=\"" +
                server_address_ +
                "/callback\"><input type=\"hidden\" name=\"state\" value=\"xyz\">"
                "<input name=\"code\" value=\"sesame\"><button id=\"grant\">Autoriser</button>"
                "</form><a id=\"elsewhere\" href=\"" +
                third_origin_ + "/consent\">Un autre fournisseur</a>");
        save(server_address_, test_certs().ecdsa.fingerprint);
    }
    void TearDown() override {
        // The relay's secret, for 127.0.0.1, never reaches another site.
        for (const Site* site : {&provider_site_, &third_site_})
            for (const auto& line : site->requests())
                EXPECT_EQ(line.find(std::string(RELAY_SECRET_COOKIE)), std::string::npos) << line;
        w_.reset();
    }

    // A window on the saved server's relay page, whose web context trusts the provider's
    // certificate as the system's authorities would.
    void open_window() {
        w_.emplace();
        w_->shell().open_in_browser = [this](GtkWindow*, const char* uri) {
            launched_.push_back(uri);
        };
        ASSERT_TRUE(w_->wait_loaded("http://127.0.0.1:"));
        relay_ = app::running_relay_page(w_->state())->url;
        ASSERT_TRUE(trust_for_host(w_->view(), provider_cert_, PROVIDER_HOST));
    }

    // The bar asks about `site` for the server.
    bool asks_about(const std::string& site, const std::string& server) {
        return pump_until([&] {
            return shown(login_bar(*w_)) && app::login_site_bar_question(login_bar(*w_)) ==
                                                app::login_site_question(site, server);
        });
    }

    void click(const std::string& label) {
        GtkWidget* button = button_labelled(login_bar(*w_), label);
        ASSERT_NE(button, nullptr) << label;
        gtk_button_clicked(GTK_BUTTON(button));
    }

    TempDir certs_;
    TestCert provider_cert_;
    Site server_site_, provider_site_, third_site_;
    std::optional<NginxServer> provider_, third_, server_;
    std::string server_address_, provider_origin_, third_origin_, relay_;
    std::optional<ShellWindow> w_;
    std::vector<std::string> launched_;
};

// The whole road: the window asks, the browser gets the address when the user says so; "Ouvrir
// ici" shows the provider's page in the window, its site in the header bar, and the provider's
// form brings the window back to the server's page with the session open; after a restart the
// login goes through without a question, a third site asks again (and its certificate, which
// nothing trusts, is the engine's error page); the settings page lists the sites and takes one
// back, and another server does not know them.
TEST_F(LoginSiteWindow, ALoginThroughTheProvidersSiteWithTheUsersConsent) {
    open_window();
    EXPECT_EQ(header_of(*w_), "Qor | " + server_address_);
    activate(*w_, "sso");
    ASSERT_TRUE(asks_about(provider_origin_, server_address_));
    EXPECT_EQ(app::login_site_bar_question(login_bar(*w_)),
              provider_origin_ + " veut vous connecter à " + server_address_ +
                  ". Ouvrir ce site dans la fenêtre Qor ?");
    EXPECT_EQ(gtk_info_bar_get_message_type(GTK_INFO_BAR(login_bar(*w_))), GTK_MESSAGE_QUESTION);
    // What a screen reader is given: the question, then the buttons in the order they are seen.
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(login_bar(*w_))),
                 app::login_site_bar_question(login_bar(*w_)).c_str());
    std::vector<std::string> buttons;
    GtkWidget* actions = gtk_info_bar_get_action_area(GTK_INFO_BAR(login_bar(*w_)));
    for (GtkWidget* parent : {actions, gtk_widget_get_parent(actions)})
        for (GtkWidget* b : children_of(parent))
            if (GTK_IS_BUTTON(b))
                buttons.push_back(atk_object_get_name(gtk_widget_get_accessible(b)));
    EXPECT_EQ(buttons,
              (std::vector<std::string>{app::LOGIN_SITE_OPEN_HERE, app::LOGIN_SITE_OPEN_IN_BROWSER,
                                        app::LOGIN_SITE_CLOSE}));
    // Asked before anything reached the provider; the keys stay with the page.
    EXPECT_EQ(provider_site_.served("GET /authorize"), 0u);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(w_->shell().window)), GTK_WIDGET(w_->view()));
    EXPECT_EQ(w_->uri(), relay_);
    w_->screenshot("31-login-site-asked");

    click(app::LOGIN_SITE_OPEN_IN_BROWSER);
    EXPECT_FALSE(shown(login_bar(*w_)));
    EXPECT_EQ(launched_, std::vector<std::string>{provider_origin_ + "/authorize?state=xyz"});
    EXPECT_TRUE(login_origins_of(server_address_).empty()) << "nothing remembered";
    EXPECT_EQ(w_->uri(), relay_);

    activate(*w_, "sso");
    ASSERT_TRUE(asks_about(provider_origin_, server_address_));
    click(app::LOGIN_SITE_OPEN_HERE);
    ASSERT_TRUE(w_->wait_loaded(provider_origin_ + "/authorize?state=xyz"));
    EXPECT_TRUE(w_->wait_js("document.getElementById('provider') !== null"));
    EXPECT_EQ(header_of(*w_), "Site de connexion | " + provider_origin_ + " | login-site");
    EXPECT_EQ(login_origins_of(server_address_), std::vector<std::string>{provider_origin_});
    EXPECT_EQ(provider_site_.served("GET /authorize"), 1u);
    w_->screenshot("32-login-site-shown");
    // Nothing of the relay's origin's: no permission, no certificate bar, no relay page shown for
    // the relay's checks to go on for.
    EXPECT_FALSE(w_->shell().relay_pages_shown.load());
    EXPECT_EQ(w_->js("return await Notification.requestPermission();"), "\"denied\"");
    w_->shell().env.new_relay_callbacks().on_cert_changed();
    pump_for(300ms);
    EXPECT_FALSE(shown(w_->shell().windows.at(0)->cert_bar));

    // The provider's form posts the code to the server's own address: the relay carries it, with
    // its secret (without it nothing would reach the server), and the server opens the session.
    activate(*w_, "grant");
    ASSERT_TRUE(w_->wait_loaded(relay_ + "home"));
    EXPECT_EQ(unquote(w_->js("return document.getElementById('session').textContent;")),
              "connecté");
    EXPECT_EQ(server_site_.served("POST /callback body=state=xyz&code=sesame"), 1u);
    EXPECT_EQ(header_of(*w_), "Qor | " + server_address_);
    EXPECT_EQ(launched_.size(), 1u);

    // A restart: the login goes to the provider's page without a question.
    w_.reset();
    open_window();
    activate(*w_, "sso");
    ASSERT_TRUE(w_->wait_loaded(provider_origin_ + "/authorize?state=xyz"));
    EXPECT_FALSE(shown(login_bar(*w_)));
    EXPECT_EQ(header_of(*w_), "Site de connexion | " + provider_origin_ + " | login-site");

    // A third site the provider's page leads to asks again; its certificate, which nothing
    // trusts, is the engine's error page, which offers no way past it.
    activate(*w_, "elsewhere");
    ASSERT_TRUE(asks_about(third_origin_, server_address_));
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(w_->view()); }));
    EXPECT_EQ(w_->uri(), provider_origin_ + "/authorize?state=xyz");
    EXPECT_TRUE(w_->wait_js("document.getElementById('provider') !== null")) << "the page stays";
    click(app::LOGIN_SITE_OPEN_HERE);
    const bool ended = pump_until([&] {
        return !webkit_web_view_is_loading(w_->view()) &&
               w_->uri().starts_with(third_origin_ + "/consent");
    });
    ASSERT_TRUE(ended);
    pump_for(500ms);
    EXPECT_EQ(third_site_.requests().size(), 0u) << "no request after a refused handshake";
    EXPECT_EQ(w_->js("return document.querySelectorAll('button, input, a').length;"), "0");
    w_->screenshot("33-login-site-certificate-error");
    EXPECT_EQ(login_origins_of(server_address_),
              (std::vector<std::string>{provider_origin_, third_origin_}));

    // The settings page lists both under the server; the provider taken back, the next login
    // asks again.
    app::open_settings(w_->shell());
    ASSERT_TRUE(w_->wait_loaded("qor://app/index.html?settings=1"));
    ASSERT_TRUE(shows(*w_, "saved"));
    EXPECT_EQ(w_->js("return [...document.querySelectorAll('.login-site-address')]"
                     ".map(e => e.textContent);"),
              "[" + app::json_quote(provider_origin_) + "," + app::json_quote(third_origin_) + "]");
    EXPECT_EQ(w_->serious_accessibility_violations(), "");
    const std::string take_back =
        "Retirer le site de connexion " + provider_origin_ + " de " + server_address_;
    w_->js("document.querySelector('[aria-label=" + app::json_quote(take_back) + "]').click();");
    ASSERT_TRUE(w_->wait_js("document.querySelectorAll('.login-site-address').length === 1"));
    EXPECT_EQ(login_origins_of(server_address_), std::vector<std::string>{third_origin_});
    w_->js("document.querySelector('[data-action=connect]').click();");
    ASSERT_TRUE(w_->wait_loaded(relay_));
    activate(*w_, "sso");
    ASSERT_TRUE(asks_about(provider_origin_, server_address_));
    EXPECT_EQ(provider_site_.served("GET /authorize"), 2u);

    // Another server, whose login goes to the same provider, does not know it.
    Site other_site;
    other_site.write("index.html", R"(<a id="sso" href="/login">Se connecter</a>)");
    NginxServer other(test_certs().rsa, server_body(other_site, provider_->port()),
                      Site::options({}, GRANTED));
    const std::string other_address = "https://127.0.0.1:" + std::to_string(other.port());
    w_.reset();
    save(other_address, test_certs().rsa.fingerprint);
    open_window();
    activate(*w_, "sso");
    ASSERT_TRUE(asks_about(provider_origin_, other_address));
    EXPECT_TRUE(login_origins_of(other_address).empty());
    EXPECT_EQ(login_origins_of(server_address_), std::vector<std::string>{third_origin_});
}

// Frames are never login sites: a frame of the relay's page sent to the provider, or to a login
// site, is refused without a question, and a click there goes to the desktop's browser as before.
// The relay's page asks nothing of a login site by itself (an image, a fetch, a WebSocket), while
// the login site's own page loads what it asks of its own origin, a frame included.
TEST_F(LoginSiteWindow, FramesAreNeverLoginSites) {
    server_site_.write("framed.html", R"(<iframe id="frame" src="/inner.html"></iframe>)");
    server_site_.write("inner.html", "<a id=\"out\" href=\"" + provider_origin_ +
                                         "/authorize?clic\">Fournisseur</a>");
    provider_site_.write("own.html", R"(<h1 id="own">Page du fournisseur</h1>
<iframe id="frame" src="/authorize?cadre"></iframe>)");
    open_window();
    w_->js("location.href = '/framed.html';");
    ASSERT_TRUE(w_->wait_loaded(relay_ + "framed.html"));
    ASSERT_TRUE(
        w_->wait_js("document.getElementById('frame').contentDocument.readyState === "
                    "'complete'"));
    ASSERT_TRUE(w_->focus_view());
    ASSERT_TRUE(
        w_->wait_js("(document.getElementById('frame').contentDocument.getElementById("
                    "'out').focus(), true)"));
    w_->press(GDK_KEY_Return);
    ASSERT_TRUE(pump_until([&] { return launched_.size() == 1; }));
    EXPECT_EQ(launched_, std::vector<std::string>{provider_origin_ + "/authorize?clic"});
    w_->js("document.getElementById('frame').contentWindow.location.href = " +
           app::json_quote(provider_origin_ + "/authorize?script") + ";");
    pump_for(500ms);
    EXPECT_FALSE(shown(login_bar(*w_)));
    EXPECT_EQ(provider_site_.requests().size(), 0u);
    EXPECT_EQ(w_->uri(), relay_ + "framed.html");

    // The provider a login site of the server from the start.
    ASSERT_TRUE(app::add_login_site(test_config_dir(), server_address_, provider_origin_));
    w_.reset();
    open_window();
    w_->js("location.href = '/framed.html';");
    ASSERT_TRUE(w_->wait_loaded(relay_ + "framed.html"));
    const std::string provider = app::json_quote(provider_origin_);
    EXPECT_EQ(
        unquote(w_->js("const p = " + provider +
                       ";\n"
                       "const img = await new Promise((ok) => { const i = new Image();"
                       " i.onload = () => ok('chargée'); i.onerror = () => ok('refusée');"
                       " i.src = p + '/authorize?image'; });\n"
                       "const got = await fetch(p + '/authorize?fetch', { mode: 'no-cors' })"
                       ".then(() => 'lu', () => 'refusé');\n"
                       "const ws = await new Promise((ok) => { const s = new WebSocket("
                       "p.replace('https:', 'wss:') + '/ws'); s.onopen = () => ok('ouvert');"
                       " s.onerror = () => ok('refusé'); });\n"
                       "document.getElementById('frame').src = p + '/authorize?cadre-connu';\n"
                       "return [img, got, ws].join(' ');")),
        "refusée refusé refusé");
    pump_for(500ms);
    EXPECT_FALSE(shown(login_bar(*w_)));
    EXPECT_EQ(provider_site_.requests().size(), 0u);

    w_->js("location.href = " + app::json_quote(provider_origin_ + "/own.html") + ";");
    ASSERT_TRUE(w_->wait_loaded(provider_origin_ + "/own.html"));
    EXPECT_TRUE(
        w_->wait_js("document.getElementById('frame').contentDocument !== null && "
                    "document.getElementById('frame').contentDocument.getElementById("
                    "'provider') !== null"));
    EXPECT_EQ(provider_site_.served("GET /authorize?cadre "), 1u);
    EXPECT_EQ(launched_.size(), 1u);
}

// A form that posts to the provider before it is a login site, as a single sign-on's binding
// does: the window asks, and once it may, the page sends its form again, body and all.
TEST_F(LoginSiteWindow, AFormPostedToTheProviderIsSentAgainOnceAllowed) {
    server_site_.write("post.html", "<form method=\"post\" action=\"" + provider_origin_ +
                                        "/saml\"><input type=\"hidden\" name=\"SAMLRequest\""
                                        " value=\"abc+d&amp;é\"><button id=\"send\">Envoyer"
                                        "</button></form>");
    open_window();
    w_->js("location.href = '/post.html';");
    ASSERT_TRUE(w_->wait_loaded(relay_ + "post.html"));
    activate(*w_, "send");
    ASSERT_TRUE(asks_about(provider_origin_, server_address_));
    EXPECT_EQ(provider_site_.requests().size(), 0u);
    click(app::LOGIN_SITE_OPEN_HERE);
    ASSERT_TRUE(w_->wait_loaded(provider_origin_ + "/saml"));
    EXPECT_EQ(unquote(w_->js("return document.getElementById('saml').textContent;")),
              "SAMLRequest=abc%2Bd%26%C3%A9");
    EXPECT_EQ(provider_site_.served("POST /saml body=SAMLRequest=abc%2Bd%26%C3%A9"), 1u);
    EXPECT_EQ(header_of(*w_), "Site de connexion | " + provider_origin_ + " | login-site");
}

}  // namespace
}  // namespace qor::test
