// A known server chosen in the header bar's menu: the settings page's addresses that say what
// happened, and the window going there when the server cannot be reached.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/core/commands.hpp"
#include "src/core/known_servers.hpp"
#include "src/window/app_window.hpp"
#include "src/window/server_switch.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace std::chrono_literals;
namespace {

TEST(SwitchUrls, TheSettingsPageWithWhatTheConnectionFound) {
    const std::string server = "https://[::1]:8443";
    const std::string encoded = "https%3A%2F%2F%5B%3A%3A1%5D%3A8443";
    struct Case {
        const char* name;
        app::CommandResult outcome;
        std::string query;
    } cases[] = {
        {"changed certificate", app::cert_changed_json("AB:CD"),
         "&server=" + encoded + "&presented=AB%3ACD"},
        {"the server's failure", app::error_json("serveur injoignable : é & x=1+2 #"),
         "&server=" + encoded +
             "&error=serveur%20injoignable%20%3A%20%C3%A9%20%26%20x%3D1%2B2%20%23"},
        {"a local failure", relay::unexpected(std::string("Is a directory (os error 21)")),
         "&server=" + encoded + "&error=Is%20a%20directory%20%28os%20error%2021%29"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::switch_outcome_url("qor://app/index.html", server, c.outcome),
                  "qor://app/index.html?settings=1" + c.query);
        EXPECT_EQ(app::switch_outcome_url("qor://app/index.html?x=1#top", server, c.outcome),
                  "qor://app/index.html?settings=1" + c.query + "#top");
    }
    EXPECT_EQ(app::switch_busy_url("qor://app/index.html#top", server),
              "qor://app/index.html?settings=1&connecting=" + encoded + "#top");
}

// A known server that no longer answers, chosen from another server's page: the window says it is
// connecting, then shows the list with the failure and the focus on that server's "Se connecter".
// Nothing else changed: the running relay is still the other server's.
TEST_F(WindowTest, AnUnreachableServerChosenInTheMenuShowsTheFailureInTheList) {
    NginxServer nginx(test_certs().ecdsa,
                      "location / { default_type text/html; return 200 'Bastion'; }");
    TlsTestServer silent(test_certs().rsa, {.mode = TlsServerOptions::Mode::silent});
    const std::string address = "https://127.0.0.1:" + std::to_string(nginx.port());
    const std::string gone = "https://127.0.0.1:" + std::to_string(silent.port());
    ASSERT_TRUE(app::note_connection(test_config_dir(), gone, test_certs().rsa.fingerprint, 0,
                                     "2025-03-12T14:05:09Z"));
    save(address, test_certs().ecdsa.fingerprint);
    ShellWindow w;
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    w.shell().env.timeouts.tls = 2s;

    app::AppWindow& main = *w.shell().windows.front();
    GActionGroup* actions = gtk_widget_get_action_group(main.window, "win");
    g_autoptr(GVariant) marked = g_action_group_get_action_state(actions, app::SERVER_ACTION);
    EXPECT_STREQ(g_variant_get_string(marked, nullptr), address.c_str());
    g_action_group_activate_action(actions, app::SERVER_ACTION, g_variant_new_string(gone.c_str()));
    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1&connecting="));
    ASSERT_TRUE(shows(w, "busy"));
    EXPECT_EQ(unquote(w.js("return document.getElementById('busy-text').textContent;")),
              "Connexion à " + gone + "…");
    // Chosen again meanwhile: one at a time.
    g_action_group_activate_action(actions, app::SERVER_ACTION,
                                   g_variant_new_string(address.c_str()));

    ASSERT_TRUE(w.wait_loaded("qor://app/index.html?settings=1&server="));
    ASSERT_TRUE(shows(w, "saved"));
    EXPECT_TRUE(unquote(w.js("return document.getElementById('error').textContent;"))
                    .starts_with("serveur injoignable : "))
        << w.js("return document.getElementById('error').textContent;");
    EXPECT_EQ(w.js("return document.activeElement.getAttribute('aria-label');"),
              app::json_quote("Se connecter à " + gone));
    EXPECT_EQ(app::load_saved(test_config_dir())->address, address) << "nothing saved";
    EXPECT_EQ(app::running_relay_page(w.state())->server, address);
    // The second choice was no choice: nothing moves the window from here.
    pump_for(500ms);
    EXPECT_TRUE(w.uri().starts_with("qor://app/index.html?settings=1&server=")) << w.uri();
    g_autoptr(GVariant) after = g_action_group_get_action_state(actions, app::SERVER_ACTION);
    EXPECT_STREQ(g_variant_get_string(after, nullptr), "") << "the settings page is no server's";

    // From the list, the server reconnected to at start as ever.
    w.js("document.querySelector('[data-action=connect]').click();");
    ASSERT_TRUE(w.wait_loaded("http://127.0.0.1:"));
    EXPECT_EQ(w.js("return document.body.textContent;"), app::json_quote("Bastion"));
}

}  // namespace
}  // namespace qor::test
