// The demo server as a newcomer meets it: started on a free loopback port with its own state
// directory, reached over real TLS and WebSocket connections.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

// Starts a real server process for each test, learns its port from what it prints, and talks to it
// over TLS with blocking Beast calls. The process helpers run both that long-lived server and the
// short subcommands, which are given the same state directory. A test can connect only after SetUp
// has parsed the port; TearDown stops the process and checks how it ended. Each request opens its
// own connection, so it sees the server as it is at that moment, and login state travels only in
// the cookie string that a test passes along.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

const std::regex DISPLAY_FINGERPRINT("^([0-9A-F]{2}:){31}[0-9A-F]{2}$");

// The -1 defaults mark a child that was not started, so callers test `pid` first. Whoever holds a
// Child closes `out` and reaps `pid`; nothing happens on destruction.
struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of the child's standard output
};

// args[0] must be the program's path, since posix_spawn does not search PATH. If the pipe or the
// spawn fails, the default Child comes back and no descriptor stays open.
Child spawn(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // Close-on-exec keeps both original descriptors out of the child; the copy that dup2 puts on
    // standard output does not carry the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return {};
    }
    // The parent's write end is closed by now, so a reader sees the end of the stream once the
    // child's side is closed.
    return {pid, pipe_fds[0]};
}

// Reads until `done` accepts what was read, the stream ends, or 20 s pass.
std::string read_output(int fd, const std::function<bool(const std::string&)>& done) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done(text) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting 200 ms at a time lets the deadline be checked even while a running child prints
        // nothing.
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal becomes 128 plus its number, as in shells: SIGTERM (15) gives 143 and
    // cannot pass for a clean 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a subcommand to its end; returns its standard output, or nothing if it failed.
std::optional<std::string> run(const std::vector<std::string>& args) {
    Child child = spawn(args);
    if (child.pid < 0) return std::nullopt;
    // The predicate never accepts, so reading goes on to the end of the stream. It comes before
    // the wait because a child blocked on a full pipe would never exit.
    std::string out = read_output(child.out, [](const std::string&) { return false; });
    ::close(child.out);
    if (wait_exit(child.pid) != 0) return std::nullopt;
    return out;
}

std::string display_fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    std::string out;
    // Room for the longest piece, such as ":AB", and its terminating NUL. The first byte has no
    // colon, so bytes 0A and FF give "0A:FF".
    char pair[4];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", md[i]);
        out += pair;
    }
    return out;
}

class DemoServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart. Tests within one
        // process share the path, hence the removal before each start.
        state_dir_ = fs::temp_directory_path() / ("qor-demo-test-" + std::to_string(::getpid()));
        fs::remove_all(state_dir_);
        // Port 0 lets the system pick a free port, so the real number has to be read from the
        // banner.
        server_ = spawn({QOR_DEMO_SERVER, "--port", "0", "--state-dir", state_dir_.string()});
        ASSERT_GT(server_.pid, 0);
        banner_ = read_output(server_.out, [](const std::string& t) {
            return t.find("Ctrl+C") != std::string::npos;
        });
        std::smatch m;
        // A fatal failure here skips the test body, but gtest still calls TearDown, which stops
        // the server. The match holds iterators into banner_, which must stay unchanged until the
        // port is taken from it.
        ASSERT_TRUE(std::regex_search(banner_, m, std::regex("https://127\\.0\\.0\\.1:([0-9]+)/")))
            << banner_;
        port_ = static_cast<unsigned short>(std::stoi(m[1]));
    }

    void TearDown() override {
        // The guard matters: -1 is the pid of a child that did not start, and kill(-1) would
        // signal every process the user may signal.
        if (server_.pid > 0) {
            ::kill(server_.pid, SIGTERM);
            // A clean stop, also under the sanitizers.
            EXPECT_EQ(wait_exit(server_.pid), 0);
            ::close(server_.out);
        }
        fs::remove_all(state_dir_);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> command(const std::string& name) const {
        return {QOR_DEMO_SERVER, name, "--state-dir", state_dir_.string()};
    }

    // A fresh TLS connection that trusts whatever the server presents, as the application's probe
    // does.
    std::unique_ptr<TlsStream> connect() {
        auto stream = std::make_unique<TlsStream>(io_, tls_);
        // Failures throw, and gtest reports the exception as a test failure. The calls block, so
        // io_ is never run.
        stream->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        stream->handshake(asio::ssl::stream_base::client);
        return stream;
    }

    std::string presented_fingerprint() {
        auto stream = connect();
        // This call adds a reference, which X509_free releases; a null pointer is accepted there.
        // The empty string returned for a missing certificate equals no real fingerprint.
        X509* cert = SSL_get1_peer_certificate(stream->native_handle());
        std::string fp = cert ? display_fingerprint(cert) : "";
        X509_free(cert);
        return fp;
    }

    http::response<http::string_body> fetch(http::verb method, const std::string& target,
                                            const std::string& cookie = {},
                                            const std::string& form = {}) {
        auto stream = connect();
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, host());
        if (!cookie.empty()) request.set(http::field::cookie, cookie);
        if (!form.empty()) {
            request.set(http::field::content_type, "application/x-www-form-urlencoded");
            request.body() = form;
        }
        request.keep_alive(false);
        // Must follow the setting of the body, from which it derives Content-Length.
        request.prepare_payload();
        http::write(*stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(*stream, buffer, response);
        return response;
    }

    // Logs in as the demo account and returns the Cookie header value to send back.
    std::string log_in() {
        const auto response = fetch(http::verb::post, "/login", {}, "login=demo&password=qor-demo");
        const std::string set_cookie(response[http::field::set_cookie]);
        // Keeps the name and value only: "a=1; Path=/" becomes "a=1". Without a Set-Cookie field
        // the result is empty, and fetch then sends no Cookie at all.
        return set_cookie.substr(0, set_cookie.find(';'));
    }

    fs::path state_dir_;
    Child server_;
    std::string banner_;
    unsigned short port_ = 0;
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
};

TEST_F(DemoServer, FingerprintCommandMatchesTheServedCertificate) {
    const auto printed = run(command("fingerprint"));
    ASSERT_TRUE(printed);
    const std::string fp = printed->substr(0, printed->find('\n'));
    EXPECT_TRUE(std::regex_match(fp, DISPLAY_FINGERPRINT)) << fp;
    EXPECT_EQ(fp, presented_fingerprint());
    EXPECT_NE(banner_.find(fp), std::string::npos);
}

TEST_F(DemoServer, RegenerateChangesTheCertificateOfTheRunningServer) {
    // Read before the subcommand runs, as the old certificate is no longer served afterwards. The
    // later call opens a new connection to the same process, so a match shows that no restart was
    // needed.
    const std::string before = presented_fingerprint();
    const auto printed = run(command("regenerate"));
    ASSERT_TRUE(printed);
    const std::string after = printed->substr(0, printed->find('\n'));
    EXPECT_TRUE(std::regex_match(after, DISPLAY_FINGERPRINT)) << after;
    EXPECT_NE(after, before);
    EXPECT_EQ(presented_fingerprint(), after);
    EXPECT_EQ(fs::status(state_dir_ / "certificat.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DemoServer, EveryAnswerCarriesHstsAndContentPolicy) {
    for (const char* target : {"/login", "/", "/console.js", "/absente"}) {
        SCOPED_TRACE(target);
        const auto response = fetch(http::verb::get, target);
        EXPECT_EQ(response[http::field::strict_transport_security], "max-age=31536000");
        // The closing semicolon is part of the check: it proves that 'self' is the last source of
        // the directive.
        EXPECT_NE(response["Content-Security-Policy"].find("connect-src 'self';"),
                  std::string::npos);
        EXPECT_NE(response["Content-Security-Policy"].find("default-src 'self'"),
                  std::string::npos);
    }
}

TEST_F(DemoServer, PagesNeedTheSessionCookie) {
    for (const char* target : {"/", "/console", "/telechargement"}) {
        SCOPED_TRACE(target);
        auto response = fetch(http::verb::get, target);
        EXPECT_EQ(response.result(), http::status::see_other);
        EXPECT_EQ(response[http::field::location], "/login");
        // An unknown session value must be treated like no cookie.
        response = fetch(http::verb::get, target, "__Host-qor_session=inconnue");
        EXPECT_EQ(response.result(), http::status::see_other);
    }
}

TEST_F(DemoServer, LoginSetsTheHostPrefixedSessionCookie) {
    const auto page = fetch(http::verb::get, "/login");
    EXPECT_EQ(page.result(), http::status::ok);
    EXPECT_NE(page.body().find("identifiant <code>demo</code>, mot de passe <code>qor-demo</code>"),
              std::string::npos);

    const auto refused = fetch(http::verb::post, "/login", {}, "login=demo&password=faux");
    EXPECT_EQ(refused.result(), http::status::ok);
    EXPECT_EQ(refused.count(http::field::set_cookie), 0u);
    EXPECT_NE(refused.body().find("Identifiant ou mot de passe incorrect."), std::string::npos);

    // The password is percent-encoded here: %2D is a hyphen, so the server must decode the form
    // before it compares.
    const auto accepted = fetch(http::verb::post, "/login", {}, "login=demo&password=qor%2Ddemo");
    EXPECT_EQ(accepted.result(), http::status::see_other);
    EXPECT_EQ(accepted[http::field::location], "/");
    const std::string set_cookie(accepted[http::field::set_cookie]);
    // regex_match covers the whole field, so an added Domain attribute would fail. Browsers accept
    // the __Host- prefix only with Secure, Path=/ and no Domain.
    EXPECT_TRUE(std::regex_match(
        set_cookie,
        std::regex("__Host-qor_session=[0-9a-f]{64}; Path=/; Secure; HttpOnly; SameSite=Strict")))
        << set_cookie;

    const auto home = fetch(http::verb::get, "/", set_cookie.substr(0, set_cookie.find(';')));
    EXPECT_EQ(home.result(), http::status::ok);
    EXPECT_NE(home.body().find("Bienvenue, demo"), std::string::npos);
}

TEST_F(DemoServer, DownloadIsAnAttachmentWithAnAccentedName) {
    const auto response = fetch(http::verb::get, "/telechargement", log_in());
    EXPECT_EQ(response.result(), http::status::ok);
    // The plain filename is an ASCII fallback; filename* carries the accents as percent-encoded
    // UTF-8, where %C3%A9 is é and %27 the apostrophe.
    EXPECT_EQ(response[http::field::content_disposition],
              "attachment; filename=\"Releve d'acces demo.txt\"; "
              "filename*=UTF-8''Relev%C3%A9%20d%27acc%C3%A8s%20d%C3%A9mo.txt");
}

TEST_F(DemoServer, ConsoleAnswersOverAWebSocketToItsOwnOrigin) {
    const std::string cookie = log_in();
    const auto page = fetch(http::verb::get, "/console", cookie);
    EXPECT_NE(page.body().find("<script src=\"/console.js\" defer></script>"), std::string::npos);

    websocket::stream<TlsStream> socket(std::move(*connect()));
    // The decorator adds its fields to the upgrade request, so it has to be set before the
    // handshake.
    socket.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
        request.set(http::field::cookie, cookie);
        request.set(http::field::origin, "https://" + host());
    }));
    socket.handshake(host(), "/console/ws");
    beast::flat_buffer buffer;
    const auto receive = [&] {
        // Each read appends to the buffer; without clearing, an answer would start with the
        // previous ones.
        buffer.clear();
        socket.read(buffer);
        return beast::buffers_to_string(buffer.data());
    };
    EXPECT_NE(receive().find("Console de démonstration Qor"), std::string::npos);

    const std::pair<std::string, std::string> exchanges[] = {
        {"echo bonjour été", "bonjour été"},
        {"whoami", "demo"},
        {"  ls -l", "ls : commande introuvable (tapez help)"},
        {"exit", "Déconnexion."},
    };
    for (const auto& [line, expected] : exchanges) {
        socket.write(asio::buffer(line));
        EXPECT_EQ(receive(), expected) << line;
    }
    boost::system::error_code ec;
    // After the answer to "exit" the server must close the WebSocket itself, which the next read
    // reports as `closed`.
    socket.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
}

TEST_F(DemoServer, ConsoleRefusesWithoutSessionOrFromAnotherOrigin) {
    const std::string cookie = log_in();
    struct Case {
        std::string cookie, origin;
        http::status status;
    };
    // Each row breaks one condition. The last differs from the accepted origin only in its scheme,
    // which is part of an origin.
    const Case cases[] = {
        {"", "https://" + host(), http::status::unauthorized},
        {cookie, "https://evil.example", http::status::forbidden},
        {cookie, "http://" + host(), http::status::forbidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        websocket::stream<TlsStream> socket(std::move(*connect()));
        socket.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
            if (!c.cookie.empty()) request.set(http::field::cookie, c.cookie);
            request.set(http::field::origin, c.origin);
        }));
        websocket::response_type response;
        boost::system::error_code ec;
        // This overload keeps the server's answer to a declined upgrade, so that its status can be
        // checked.
        socket.handshake(response, host(), "/console/ws", ec);
        EXPECT_TRUE(ec);
        EXPECT_EQ(response.result(), c.status);
    }
}

}  // namespace
