#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace qor::test {

std::filesystem::path& shell_root() {
    static std::filesystem::path root;
    return root;
}

std::filesystem::path download_dir() { return shell_root() / "downloads"; }

app::ConfigDirFn test_config_dir() {
    return [] { return Expected<std::filesystem::path, std::string>(shell_root() / "config" / "fr.qor.app"); };
}

void pump_for(std::chrono::milliseconds duration) {
    pump_until([] { return false; }, duration);
}

ShellWindow::ShellWindow() : runtime_(std::make_unique<Runtime>(2)) {
    shell_ = std::make_unique<app::Shell>(state_, *runtime_, test_config_dir());
    shell_->env.timeouts.tcp = 3s;
    shell_->env.timeouts.tls = 3s;
    auto ready = app::setup_main_window(*shell_);
    if (!ready) throw std::runtime_error(ready.error());
}

ShellWindow::~ShellWindow() {
    if (shell_->window) gtk_widget_destroy(shell_->window);
    {
        std::lock_guard lock(state_.running_relay_mutex);
        state_.running_relay.reset();
    }
    runtime_.reset();
    // No thread is left to queue work: what is queued for the main loop runs now, before the
    // shell it may refer to goes.
    pump_ready();
    shell_.reset();
}

std::string ShellWindow::uri() {
    const gchar* u = view() ? webkit_web_view_get_uri(view()) : nullptr;
    return u ? u : "";
}

namespace {

struct JsCall {
    bool done = false;
    std::string result;
};

void js_finished(GObject* source, GAsyncResult* res, gpointer data) {
    auto* call = static_cast<JsCall*>(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (!value) {
        call->result = std::string("error: ") + (error ? error->message : "?");
    } else if (jsc_value_is_undefined(value)) {
        call->result = "undefined";
    } else {
        g_autofree char* json = jsc_value_to_json(value, 0);
        call->result = json ? json : "undefined";
    }
    call->done = true;
}

}  // namespace

std::string ShellWindow::js(const std::string& body) {
    if (!view()) return "error: no view";
    JsCall call;
    webkit_web_view_call_async_javascript_function(view(), body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, js_finished, &call);
    if (!pump_until([&] { return call.done; }, 20s)) {
        // The callback still points at `call`: wait for it whatever happens.
        pump_until([&] { return call.done; }, 600s);
    }
    return call.result;
}

bool ShellWindow::wait_js(const std::string& expr, std::chrono::milliseconds timeout) {
    return pump_until([&] { return js("return !!(" + expr + ");") == "true"; }, timeout);
}

bool ShellWindow::wait_loaded(const std::string& prefix, std::chrono::milliseconds timeout) {
    return pump_until(
        [&] {
            return view() && !webkit_web_view_is_loading(view()) && uri().starts_with(prefix) &&
                   js("return document.readyState;") == "\"complete\"";
        },
        timeout);
}

std::string ShellWindow::visible_view() {
    std::string r = js(
        "const v = [...document.querySelectorAll('.view')].filter(e => !e.hidden);"
        "return v.length > 1 ? 'several' : v.length ? v[0].id.replace('view-', '') : '';");
    return r.size() >= 2 ? r.substr(1, r.size() - 2) : r;
}

void ShellWindow::screenshot(const std::string& name) {
    // Two animation frames: the last change has been composited and shown.
    js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
    // The X server shows what was composited a moment later; nothing tells when.
    pump_for(150ms);
    std::string cmd = "import -window root '" + std::string(QOR_SCREENSHOT_DIR) + "/" + name +
                      ".png' >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

SwitchingProxy::SwitchingProxy(std::uint16_t backend) : port_(listener_.port()), backend_(backend) {
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = listener_.accept();
            if (client < 0) continue;
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            connections_.emplace_back([this, client] { serve(client); });
        }
    });
}

void SwitchingProxy::serve(int client) {
    const int upstream = connect_to(backend_.load());
    if (upstream < 0) {
        ::shutdown(client, SHUT_RDWR);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        fds_.push_back(upstream);
    }
    char buf[16384];
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping_) {
        if (::poll(p, 2, 50) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                closed = true;
            }
        }
        if (closed) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
}

SwitchingProxy::~SwitchingProxy() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    for (int fd : fds_) ::close(fd);
}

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

}  // namespace qor::test
