/*
 * Fills in the callbacks through which commands, web contexts and windows act on the window set.
 * They capture this Shell's address, so it has to stay in place and outlive whoever may still call
 * them. Some act at once and others post their work to the main loop.
 */
#include "src/window/shell.hpp"

#include <string>
#include <utility>

#include "src/core/known_servers.hpp"
#include "src/window/cert_verdicts.hpp"
#include "src/window/login_sites.hpp"
#include "src/window/main_window.hpp"
#include "src/window/new_windows.hpp"
#include "src/window/window_views.hpp"

namespace qor::app {

using namespace qor::relay;

// Every callback that the commands, the web contexts and the windows run back up into the window
// set, in one place.
Shell::Shell(AppState& state_, Runtime& runtime, ConfigDirFn config_dir)
    : state(state_),
      env{.state = state_,
          .runtime = runtime,
          .config_dir = std::move(config_dir),
          .new_relay_callbacks = [this] { return callbacks_of_new_relay(*this); },
          .forget_web_data =
              [this](const std::string& server) { forget_server_pages(*this, server); },
          .leave_other_servers =
              [this](const std::string& server, std::function<void()> done) {
                  // Returns before any window is closed; done runs on the main loop once the other
                  // servers' windows are gone.
                  leave_other_servers_soon(*this, server, std::move(done));
              },
          .admit_windows =
              [this](const std::string& server, const std::string& secret,
                     std::function<void()> done) {
                  // Here done is handed on to the contexts' admit, called from the main loop.
                  admit_windows_soon(*this, server, secret, std::move(done));
              },
          .login_sites_changed =
              [this](const std::string& server) { login_sites_changed(*this, server); }},
      open_in_browser(show_in_browser),
      way_back([this] { go_back_to_settings(*this); }),
      show_server([this](const std::string& server, const std::string& url) {
          show_server_page_soon(*this, server, url);
      }) {
    contexts.login_sites = [this](const std::string& server) {
        // Uses env's config_dir because the constructor's parameter was moved into it above.
        return login_sites_of_server(env.config_dir, server);
    };
}

}  // namespace qor::app
