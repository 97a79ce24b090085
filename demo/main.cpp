// qor-demo-server: a stand-in Qor bastion on 127.0.0.1 for trying the application.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "console.hpp"
#include "identity.hpp"
#include "relay/tls/asio_wording.hpp"
#include "site.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::string_view USAGE =
    "Usage : qor-demo-server [serve | fingerprint | regenerate] [--port N] [--state-dir DOSSIER] "
    "[--regenerate]\n"
    "\n"
    "Serveur Qor de démonstration, en HTTPS sur 127.0.0.1, pour essayer l'application.\n"
    "\n"
    "Commandes :\n"
    "  serve         démarre le serveur (commande par défaut)\n"
    "  fingerprint   affiche l'empreinte SHA-256 du certificat, "
    "comme « sudo -u qor qor tls info »\n"
    "  regenerate    crée un nouveau certificat et affiche sa nouvelle empreinte ; un serveur\n"
    "                en marche le présente dès la connexion suivante\n"
    "\n"
    "Options :\n"
    "  --port N             port d'écoute (8443 par défaut ; "
    "0 : un port libre choisi par le système)\n"
    "  --state-dir DOSSIER  dossier du certificat (par défaut $XDG_STATE_HOME/qor-demo,\n"
    "                       sinon ~/.local/state/qor-demo)\n"
    "  --regenerate         avec serve : crée un nouveau certificat avant de démarrer\n";

// Without arguments: serve on port 8443. An unset state_dir means the default directory, which
// main() looks up.
struct Options {
    std::string command = "serve";
    unsigned short port = 8443;
    std::optional<fs::path> state_dir;
    bool regenerate = false;
};

// On failure returns nullopt with the reason in error, which main() prints before the usage text.
std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
    Options options;
    bool command_seen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the option's value and advances i, so the loop does not read
        // it again as an option. Gives nullopt at the end of the list.
        const auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "--port") {
            const auto text = value();
            const std::string digits(text.value_or(""));
            char* end = nullptr;
            const long port = std::strtol(digits.c_str(), &end, 10);
            // A missing value becomes an empty string and is refused here. "80x" stops at 'x', so
            // *end is not the terminator; a number too large for long is clamped by strtol and
            // fails the upper bound.
            if (digits.empty() || *end != '\0' || port < 0 || port > 65535) {
                error = "--port attend un nombre entre 0 et 65535";
                return std::nullopt;
            }
            options.port = static_cast<unsigned short>(port);
        } else if (arg == "--state-dir") {
            const auto text = value();
            if (!text || text->empty()) {
                error = "--state-dir attend un dossier";
                return std::nullopt;
            }
            // Made absolute at once, so later uses and the path shown do not depend on the working
            // directory.
            options.state_dir = fs::absolute(fs::path(*text));
        } else if (arg == "--regenerate") {
            // Only one command is accepted: a second one, even --help, falls through to the
            // unknown argument error.
            options.regenerate = true;
        } else if (!command_seen && (arg == "serve" || arg == "fingerprint" ||
                                     arg == "regenerate" || arg == "--help" || arg == "-h")) {
            options.command = arg == "-h" ? "--help" : std::string(arg);
            command_seen = true;
        } else {
            error = "argument inconnu : " + std::string(arg);
            return std::nullopt;
        }
    }
    return options;
}

// The TLS context of the identity on disk, rebuilt when `regenerate` replaces the file.
class Certificates {
public:
    explicit Certificates(fs::path state_dir) : state_dir_(std::move(state_dir)) {}

    // Called for each accepted connection. An unchanged file costs one stat; a changed one is
    // loaded into a new context. Connections already open hold their own shared_ptr and go on with
    // the old one.
    qor::relay::Expected<std::shared_ptr<ssl::context>, std::string> current() {
        // Taken before the file is read: if it is replaced in between, the older stamp is stored
        // with the newer content and the next call merely reloads. Stamping afterwards could pin
        // outdated content.
        const auto stamp = file_stamp();
        if (context_ && stamp == stamp_) return context_;
        // Also creates the identity when the file is missing. The stamp is then nullopt, so the
        // following call sees a difference and loads the file once more.
        auto identity = qor::demo::load_identity(state_dir_, false);
        if (!identity) {
            // A file being replaced: keep serving the previous certificate.
            if (context_) return context_;
            return qor::relay::unexpected(std::move(identity).error());
        }
        auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
        context->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        // The same PEM text serves twice: this call picks out the certificate, the next one the
        // private key.
        context->use_certificate_chain(asio::buffer(identity->pem), ec);
        if (!ec) context->use_private_key(asio::buffer(identity->pem), ssl::context::pem, ec);
        if (ec) {
            if (context_) return context_;
            return qor::relay::unexpected("certificat inutilisable : " + ec.message());
        }
        // Context, stamp and fingerprint change together, and only after every step has succeeded.
        // After a failure the old stamp stays, so the next connection tries again.
        context_ = std::move(context);
        stamp_ = stamp;
        fingerprint_ = identity->fingerprint;
        return context_;
    }

    // Empty until current() has succeeded once.
    const std::string& fingerprint() const { return fingerprint_; }

private:
    // Identifies a version of the file by modification time and inode. write_private() renames a
    // new file into place, so the inode normally differs even if both times are equal.
    std::optional<std::pair<std::int64_t, ino_t>> file_stamp() const {
        struct stat st {};
        if (::stat(qor::demo::identity_file(state_dir_).c_str(), &st) != 0) return std::nullopt;
        // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005. The cast comes
        // before the multiplication so that it is done in 64 bits.
        return std::pair{
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            st.st_ino};
    }

    fs::path state_dir_;
    std::shared_ptr<ssl::context> context_;
    std::optional<std::pair<std::int64_t, ino_t>> stamp_;
    std::string fingerprint_;
};

asio::awaitable<void> run_console(websocket::stream<TlsStream> socket, qor::demo::Request request,
                                  qor::demo::ConsoleContext context) {
    // The WebSocket layer brings its own handshake and idle timeouts; the 60 s deadline left by
    // serve_connection() would otherwise cut off a live console.
    beast::get_lowest_layer(socket).expires_never();
    socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The upgrade request has already been read from the stream, so it is handed over here instead
    // of being awaited again.
    co_await socket.async_accept(request, asio::use_awaitable);
    socket.text(true);
    const std::string banner = qor::demo::console_banner(context);
    co_await socket.async_write(asio::buffer(banner), asio::use_awaitable);
    beast::flat_buffer buffer;
    // A longer message makes async_read fail, and the exception ends this connection.
    buffer.max_size(16 * 1024);
    for (;;) {
        buffer.clear();
        co_await socket.async_read(buffer, asio::use_awaitable);
        const auto reply = qor::demo::interpret(beast::buffers_to_string(buffer.data()), context);
        // An empty reply, as for a blank line, sends no message at all.
        if (!reply.text.empty())
            co_await socket.async_write(asio::buffer(reply.text), asio::use_awaitable);
        if (reply.close) {
            co_await socket.async_close(websocket::close_code::normal, asio::use_awaitable);
            co_return;
        }
    }
}

// One TLS connection: HTTP/1.1 requests until the client stops, or one console WebSocket.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ssl::context> context,
                                       qor::demo::Site& site) {
    TlsStream stream(beast::tcp_stream(std::move(socket)), *context);
    // Bounds the handshake, so a client that connects and stays silent does not hold its socket
    // open indefinitely.
    beast::get_lowest_layer(stream).expires_after(10s);
    co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);

    // Declared outside the loop because a read may fetch bytes of the next request, which must
    // still be there for the next round.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, hence a new one in each round.
        beast::http::request_parser<beast::http::string_body> parser;
        parser.body_limit(64 * 1024);
        // Renewed for each request: it covers the wait for the request, its reading and the
        // writing of the answer.
        beast::get_lowest_layer(stream).expires_after(60s);
        co_await beast::http::async_read(stream, buffer, parser, asio::use_awaitable);
        qor::demo::Request request = parser.release();

        // The target is compared whole. With a query string it does not match and goes to
        // site.handle() as an ordinary request.
        if (websocket::is_upgrade(request) && request.target() == qor::demo::CONSOLE_SOCKET_PATH) {
            if (!site.console_allowed(request)) {
                auto refusal = site.console_refusal(request);
                co_await beast::http::async_write(stream, refusal, asio::use_awaitable);
                break;
            }
            // The dereference relies on console_allowed() having just found a session; nothing is
            // awaited in between, so on the single thread the session cannot vanish.
            qor::demo::ConsoleContext console{*site.session_user(request), site.started()};
            websocket::stream<TlsStream> socket(std::move(stream));
            co_await run_console(std::move(socket), std::move(request), std::move(console));
            co_return;
        }

        qor::demo::Response response = site.handle(request);
        // The answer follows the client's wish, and the loop ends after an answer that closes the
        // connection.
        response.keep_alive(request.keep_alive());
        co_await beast::http::async_write(stream, response, asio::use_awaitable);
        if (!response.keep_alive()) break;
    }
    // A client that does not answer the TLS closing message is given up after 5 s.
    beast::get_lowest_layer(stream).expires_after(5s);
    co_await stream.async_shutdown(asio::use_awaitable);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Certificates& certificates,
                                  qor::demo::Site& site) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // Accepting was cancelled, for instance because the acceptor was closed: this ends the
        // loop, while other errors are retried.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: pause rather than spin.
            asio::steady_timer pause(acceptor.get_executor(), 100ms);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        auto context = certificates.current();
        if (!context) continue;  // the previous certificate is kept while a new one is unreadable
        // The demo server's connections fail by exception (a client that leaves mid-handshake, a
        // bad request): a failed connection only ends itself.
        asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), *context, site),
                       [](const std::exception_ptr&) {});
    }
}

int serve(const fs::path& state_dir, const Options& options) {
    Certificates certificates(state_dir);
    // Loaded before listening, so that an unusable identity is reported at start and the
    // fingerprint printed below is set.
    auto initial = certificates.current();
    if (!initial) {
        std::cerr << "qor-demo-server : " << initial.error() << '\n';
        return 1;
    }

    // One thread: the site's sessions need no lock.
    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted server bind the port while old connections are still in TIME_WAIT. Each
    // step runs only if the previous one left ec clear.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "qor-demo-server : impossible d'écouter sur 127.0.0.1:" << options.port
                  << " : " << ec.message() << '\n';
        return 1;
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping the context makes run() return; open connections are not closed in an orderly way.
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

    qor::demo::Site site(std::chrono::system_clock::now());
    // Asked of the socket, since with --port 0 the system has chosen the number.
    const auto port = acceptor.local_endpoint().port();
    std::cout << "Serveur Qor de démonstration : https://127.0.0.1:" << port << "/\n"
              << "Empreinte SHA-256 du certificat :\n"
              << certificates.fingerprint() << '\n'
              << "Compte de démonstration : " << qor::demo::DEMO_LOGIN << " / "
              << qor::demo::DEMO_PASSWORD << '\n'
              << "Certificat : " << qor::demo::identity_file(state_dir).string() << '\n'
              << "Ctrl+C pour arrêter." << std::endl;

    // The coroutines refer to acceptor, certificates and site, locals that must stay in place as
    // long as run() is working.
    asio::co_spawn(io, accept_loop(acceptor, certificates, site), qor::relay::spawned_end);
    io.run();
    return 0;
}

}  // namespace

// Exit status: 0 for success, 1 for a failure at run time, 2 for a wrong command line.
int main(int argc, char** argv) {
    std::string error;
    const auto options = parse_options(argc, argv, error);
    if (!options) {
        std::cerr << "qor-demo-server : " << error << "\n\n" << USAGE;
        return 2;
    }
    if (options->command == "--help") {
        std::cout << USAGE;
        return 0;
    }

    fs::path state_dir;
    if (options->state_dir) {
        state_dir = *options->state_dir;
    } else {
        auto found = qor::demo::default_state_dir();
        if (!found) {
            std::cerr << "qor-demo-server : " << found.error() << '\n';
            return 1;
        }
        state_dir = *found;
    }

    if (options->command == "serve") {
        if (options->regenerate) {
            // Replaces the file first; serve() then loads the new identity from disk like any
            // other.
            auto made = qor::demo::load_identity(state_dir, true);
            if (!made) {
                std::cerr << "qor-demo-server : " << made.error() << '\n';
                return 1;
            }
        }
        return serve(state_dir, *options);
    }

    // "fingerprint" also creates an identity if there is none yet, so it can be run before the
    // first start.
    auto identity = qor::demo::load_identity(state_dir, options->command == "regenerate");
    if (!identity) {
        std::cerr << "qor-demo-server : " << identity.error() << '\n';
        return 1;
    }
    std::cout << identity->fingerprint << '\n';
    return 0;
}
