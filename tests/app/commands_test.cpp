/*
 * Runs the application's commands through invoke_command and checks their answers, the files they
 * leave in a temporary directory and the relay left running. The TLS servers and relays are real
 * ones on the loopback address, reached with plain sockets where a test needs to know whether one
 * still listens. The Commands fixture owns the state and waits for answers; tests swap its hooks
 * to record which servers are named. Most steps build on the relay and files left by the step
 * before, so their order within a test matters.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "relay/values/server_address.hpp"
#include "src/core/app_identity.hpp"
#include "src/core/commands.hpp"
#include "src/core/known_servers.hpp"
#include "src/core/relay_ports.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::app::CommandResult;
using qor::app::KnownServer;
using qor::app::Saved;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// 0: connected (and closed again); otherwise the errno of the failed connect.
int try_connect(std::uint16_t port) {
    const int fd = qor::test::connect_to(port);
    // Read before any other call can overwrite it.
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// Stopping a relay is asynchronous: its listener closes when the accept task is torn down.
bool refused_soon(std::uint16_t port) {
    // Only a refusal counts as closed. Any other error keeps the polling going, and after 5 s the
    // answer is false.
    return qor::test::wait_until([port] { return try_connect(port) == ECONNREFUSED; }, 5s);
}

// Sends one raw request and returns the whole answer (the connection is closed after it).
std::string http_get(std::uint16_t port, const std::string& target,
                     const std::string& fields = "") {
    // A failed connection or an incomplete send gives an empty answer, so a check for a status
    // line fails on it too.
    const int fd = qor::test::connect_to(port);
    if (fd < 0) return {};
    std::string answer;
    // `fields` holds whole header lines, each with its own CRLF; the last CRLF added here ends the
    // header. With "Connection: close" the end of the answer is the end of the stream, which is
    // what ends the recv loop.
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n" + fields + "\r\n";
    // MSG_NOSIGNAL turns a connection the peer has closed into an error; a SIGPIPE would end the
    // whole test program.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::uint16_t url_port(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// The result as the bridge writes it, or the rejection text after "error: ".
std::string json_text(const CommandResult& result) {
    return result ? boost::json::serialize(*result) : "error: " + result.error();
}

// Empty for an answer that is not a ready one, such as cert_changed. The url is what stands
// between the prefix and the last two characters, the closing quote and brace, so it has to be the
// object's last member.
std::string url_of(const boost::json::value& ready) {
    const std::string ready_json = boost::json::serialize(ready);
    const std::string prefix = R"({"status":"ready","url":")";
    if (ready_json.rfind(prefix, 0) != 0) return {};
    return ready_json.substr(prefix.size(), ready_json.size() - prefix.size() - 2);
}

class Commands : public ::testing::Test {
protected:
    // The hooks capture `this` and read the members when they are called, not now. The last one
    // stores the pair before it calls done, because done may let the command answer, and the test
    // then reads admitted_.
    Commands()
        : env_{state_,
               runtime_,
               [this]() -> qor::relay::Expected<fs::path, std::string> { return config_dir_; },
               qor::relay::ConnectTimeouts{2s, 2s},
               {},
               {},
               {},
               [this](const std::string& server, const std::string& secret,
                      std::function<void()> done) {
                   admitted_.emplace_back(server, secret);
                   done();
               }} {}

    // Stops the relay while all the members are still alive. Tests that stand for a restart do the
    // same halfway through, and keep the files.
    void TearDown() override { state_.running_relay.set(std::nullopt); }

    // Calls the command through the dispatcher and waits for `done`.
    CommandResult call(std::string_view name, std::string_view args, bool* synchronous = nullptr) {
        // The callback holds its own share of the promise, so an answer that comes after this
        // function has given up still finds it alive.
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        qor::app::invoke_command(env_, name, args,
                                 [promise](CommandResult r) { promise->set_value(std::move(r)); });
        // A wait of zero only looks: an answer given inside invoke_command is there already, one
        // still being worked on gives false.
        if (synchronous) *synchronous = future.wait_for(0s) == std::future_status::ready;
        // Keeps a command that never answers from hanging the run. The limit is far above the 2 s
        // timeouts given to env_, so a slow connection is reported by the command itself first.
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer from " << name;
            return qor::relay::unexpected(std::string("no answer"));
        }
        return future.get();
    }

    // Both texts are pasted into the JSON as they are, so they must not hold a quote or a
    // backslash.
    CommandResult connect(const std::string& address, const std::string& fingerprint) {
        return call("connect_server",
                    R"({"address":")" + address + R"(","fingerprint":")" + fingerprint + "\"}");
    }

    std::optional<std::uint16_t> running_port() {
        // Only the port, a plain number, leaves the callback; no reference to the relay is kept
        // past read.
        return state_.running_relay.read([](const auto& relay) -> std::optional<std::uint16_t> {
            if (!relay) return std::nullopt;
            return relay->port();
        });
    }

    fs::path file() const { return config_dir_ / "server.json"; }

    qor::test::TempDir tmp_;
    // Not created here: a test can take its absence as the proof that a command wrote nothing.
    fs::path config_dir_ = tmp_.path() / "config" / std::string(qor::app::APP_ID);
    // The servers whose web data were given a relay's secret, and the secrets, in order; on the
    // runtime's thread, read by the test once the command has answered.
    std::vector<std::pair<std::string, std::string>> admitted_;
    qor::relay::Runtime runtime_{2};
    qor::app::AppState state_;  // after the runtime: relays are dropped while it still runs
    // Declared last because it is built from state_ and runtime_, and members are initialised in
    // the order of their declaration.
    qor::app::CommandEnv env_;
};

// The exact form the commands give back and save: explicit port, no slash at the end. With a slash
// added it counts as another address.
std::string canonical(std::uint16_t port) {
    return "https://127.0.0.1:" + std::to_string(port);
}

struct Rejection {
    // Becomes part of the test's name, so letters, digits and underscores only.
    const char* name;
    const char* command;
    const char* args;
    const char* text;
};

// The three args_ cases and known_args_array share one text: whatever is not a JSON object is
// refused before any argument is looked for; in args_not_json the closing brace is absent. A null,
// a number or an array where a string is wanted gets the same text as an argument left out.
const Rejection REJECTIONS[] = {
    {"probe_no_address", "probe_server", "{}", "argument manquant ou invalide : address"},
    {"probe_address_number", "probe_server", R"({"address":5})",
     "argument manquant ou invalide : address"},
    {"connect_no_fingerprint", "connect_server", R"({"address":"127.0.0.1"})",
     "argument manquant ou invalide : fingerprint"},
    {"connect_fingerprint_null", "connect_server", R"({"address":"127.0.0.1","fingerprint":null})",
     "argument manquant ou invalide : fingerprint"},
    {"connect_address_array", "connect_server", R"({"address":["x"],"fingerprint":"F"})",
     "argument manquant ou invalide : address"},
    {"args_array", "saved_server", "[]", "arguments invalides : un objet JSON est attendu"},
    {"args_empty", "forget_server", "", "arguments invalides : un objet JSON est attendu"},
    {"args_not_json", "probe_server", R"({"address":"x")",
     "arguments invalides : un objet JSON est attendu"},
    {"unknown_command", "reboot", "{}", "commande inconnue : reboot"},
    {"forget_known_no_address", "forget_known_server", "{}",
     "argument manquant ou invalide : address"},
    {"known_args_array", "known_servers", "[]", "arguments invalides : un objet JSON est attendu"},
};

// googletest finds this by the parameter's type and prints the name in its messages instead of the
// bytes of the struct.
void PrintTo(const Rejection& r, std::ostream* os) {
    *os << r.name;
}

// Commands is already a test class, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class CommandRejections : public Commands, public ::testing::WithParamInterface<Rejection> {};

TEST_P(CommandRejections, RejectedAtOnceWithOurText) {
    const Rejection& r = GetParam();
    bool synchronous = false;
    auto result = call(r.command, r.args, &synchronous);
    EXPECT_TRUE(synchronous);
    // The error may be read only once the result is known to be one, so this check stops the test.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), r.text);
    EXPECT_FALSE(fs::exists(config_dir_));  // the command itself never ran
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandRejections, ::testing::ValuesIn(REJECTIONS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST_F(Commands, SavedServerAnswersAtOnce) {
    bool synchronous = false;
    auto none = call("saved_server", "{}", &synchronous);
    EXPECT_TRUE(synchronous);
    ASSERT_TRUE(none);
    EXPECT_EQ(json_text(none), "null");

    // The address holds a quote and a letter outside ASCII: the quote must come out escaped, the
    // letter and the slashes as they are.
    ASSERT_TRUE(qor::app::write_saved(env_.config_dir, Saved{"https://hé/\"", "AB:cd", 40000}));
    EXPECT_EQ(json_text(call("saved_server", "{}")),
              "{\"address\":\"https://hé/\\\"\",\"fingerprint\":\"AB:cd\",\"port\":40000}");

    // 8443.0 is a number but not written as an integer, and the whole file then counts as nothing
    // saved. The write has to follow write_saved, since an ofstream does not create the directory.
    std::ofstream(file(), std::ios::trunc) << R"({"address":"a","fingerprint":"b","port":8443.0})";
    EXPECT_EQ(json_text(call("saved_server", "{}")), "null");
}

// Nothing to forget is a success, so the command can be repeated without harm.
TEST_F(Commands, ForgetWithNothingSavedOrRunning) {
    bool synchronous = false;
    auto result = call("forget_server", "{}", &synchronous);
    EXPECT_TRUE(synchronous);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(json_text(result), "null");
}

// The plain-HTTP refusal comes from parsing, before any connection is opened: the listener
// named in the address never sees one.
TEST_F(Commands, HttpAddressRejectedBeforeAnyNetworkActivity) {
    // Non-blocking, so that accept below can tell at once that nobody came, with -1 and EAGAIN; a
    // blocking one would wait for a connection that must not come.
    qor::test::LoopbackListener listener({.nonblocking = true});
    const std::string address = "http://127.0.0.1:" + std::to_string(listener.port());

    auto probed = call("probe_server", R"({"address":")" + address + "\"}");
    auto connected = connect(address, "AB");
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), qor::relay::ADDRESS_NOT_HTTPS);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), qor::relay::ADDRESS_NOT_HTTPS);
    EXPECT_EQ(listener.accept(), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Two spaces are trimmed to nothing, which has its own text and not the one for an invalid
    // address.
    auto empty = connect("  ", "AB");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), qor::relay::ADDRESS_EMPTY);
    EXPECT_FALSE(running_port());
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Commands, ProbeGivesTheCanonicalAddressAndFingerprint) {
    qor::test::TlsTestServer server(qor::test::test_certs().ecdsa);
    // The spaces around the address and the path /x have to be gone from the answer.
    auto result = call("probe_server",
                       R"({"address":"  127.0.0.1:)" + std::to_string(server.port()) + R"(/x "})");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(json_text(result), R"({"address":")" + canonical(server.port()) +
                                     R"(","fingerprint":")" + server.presented_fingerprint() +
                                     "\"}");
    // A probe only looks: it starts no relay and saves nothing.
    EXPECT_FALSE(running_port());
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Commands, ProbeOfAClosedPortIsRejectedWithTheConnectionText) {
    const std::uint16_t port = qor::test::free_port();
    auto result = call("probe_server", R"({"address":"127.0.0.1:)" + std::to_string(port) + "\"}");
    ASSERT_FALSE(result);
    // Only the start is compared, as what follows describes the connection failure itself.
    EXPECT_EQ(result.error().rfind("serveur injoignable : ", 0), 0u) << result.error();
}

// Case and separators do not matter for the comparison; the text is pinned and saved as given.
TEST_F(Commands, ConnectWithAnotherSpellingOfTheFingerprint) {
    qor::test::TlsTestServer server(qor::test::test_certs().ecdsa);
    std::string spelled;
    // "AB:CD" becomes "ab cd". tolower is defined only for EOF and the values of an unsigned char,
    // hence the inner cast.
    for (char c : server.presented_fingerprint())
        spelled += c == ':' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    auto result = connect("127.0.0.1:" + std::to_string(server.port()), spelled);
    ASSERT_TRUE(result) << result.error();
    const std::string url = url_of(*result);
    ASSERT_FALSE(url.empty()) << *result;
    const std::uint16_t port = url_port(url);
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(running_port(), port);
    EXPECT_EQ(qor::app::load_saved(env_.config_dir),
              (Saved{canonical(server.port()), spelled, port}));

    // The server's web data got the new relay's secret before the answer, and the relay serves
    // no request without it.
    ASSERT_EQ(admitted_.size(), 1u);
    EXPECT_EQ(admitted_[0].first, canonical(server.port()));
    const std::string secret = admitted_[0].second;
    EXPECT_EQ(secret.size(), 64u);
    // The same request is sent without and then with the cookie, so the secret alone makes the
    // difference between 403 and 200.
    EXPECT_EQ(http_get(port, "/__qor_app/settings").rfind("HTTP/1.1 403", 0), 0u);
    const std::string answer =
        http_get(port, "/__qor_app/settings", "Cookie: __qor_app_relay=" + secret + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;

    // Each relay has a secret of its own.
    auto again = connect("127.0.0.1:" + std::to_string(server.port()), spelled);
    ASSERT_TRUE(again) << again.error();
    // A reconnection to the same server goes through the hook again, which is where the second
    // secret is read.
    ASSERT_EQ(admitted_.size(), 2u);
    EXPECT_NE(admitted_[1].second, secret);
    const std::uint16_t next_port = url_port(url_of(*again));
    EXPECT_EQ(
        http_get(next_port, "/__qor_app/settings", "Cookie: __qor_app_relay=" + secret + "\r\n")
            .rfind("HTTP/1.1 403", 0),
        0u);
}

TEST_F(Commands, DifferentFingerprintChangesNothing) {
    qor::test::TlsTestServer server(qor::test::test_certs().ecdsa);
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const std::string expected =
        R"({"status":"cert_changed","fingerprint":")" + server.presented_fingerprint() + "\"}";
    // An empty pin, a text that is no fingerprint, another certificate's fingerprint, and the
    // right one with a character too many, which a comparison of beginnings alone would accept.
    for (const std::string& fp :
         {std::string(), std::string("zz:yy é"), qor::test::test_certs().other.fingerprint,
          server.presented_fingerprint() + "0"}) {
        auto result = connect(address, fp);
        // A pin that does not match is an answer with a status, not a rejection, since the caller
        // needs the fingerprint the server presented.
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(json_text(result), expected) << fp;
    }
    EXPECT_FALSE(running_port());
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Commands, UnreachableServerLeavesTheRunningRelayAndTheFile) {
    qor::test::TlsTestServer server(qor::test::test_certs().ecdsa);
    auto first =
        connect("127.0.0.1:" + std::to_string(server.port()), server.presented_fingerprint());
    ASSERT_TRUE(first) << first.error();
    const auto port = running_port();
    ASSERT_TRUE(port);
    // Taken after the first connection, so that any rewrite by the failing second one shows.
    const std::string saved_bytes = read_file(file());

    auto result = connect("127.0.0.1:" + std::to_string(qor::test::free_port()),
                          server.presented_fingerprint());
    // Here connect_server differs from probe_server: the same unreachable server gives an answer
    // with the status "error", where the probe rejects the call.
    ASSERT_TRUE(result) << result.error();
    const std::string answer = json_text(result);
    EXPECT_EQ(answer.rfind(R"({"status":"error","message":"serveur injoignable : )", 0), 0u)
        << answer;
    EXPECT_EQ(running_port(), port);
    EXPECT_EQ(try_connect(*port), 0);
    EXPECT_EQ(read_file(file()), saved_bytes);
}

// A restart of the application: empty state, the file left by the previous run. The saved port
// counts only when the saved address is byte for byte this server's canonical address.
TEST_F(Commands, SavedPortIsAskedForAfterARestart) {
    qor::test::TlsTestServer server(qor::test::test_certs().ecdsa);
    const std::uint16_t saved_port = qor::test::free_port();
    const std::string fp = server.presented_fingerprint();

    // One slash more than the canonical address: the strings differ, so the saved port must not be
    // used.
    ASSERT_TRUE(qor::app::write_saved(env_.config_dir,
                                      Saved{canonical(server.port()) + "/", fp, saved_port}));
    auto other = connect(canonical(server.port()), fp);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(url_port(url_of(*other)), saved_port);
    // The relay has to go first, or the next connection would keep the running relay's port and
    // never ask for the saved one. The file is then written again, because the connection above
    // has replaced it.
    state_.running_relay.set(std::nullopt);

    ASSERT_TRUE(
        qor::app::write_saved(env_.config_dir, Saved{canonical(server.port()), fp, saved_port}));
    auto result = connect(canonical(server.port()), fp);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result,
              qor::app::ready_json("http://127.0.0.1:" + std::to_string(saved_port) + "/"));
    EXPECT_EQ(qor::app::load_saved(env_.config_dir)->port, saved_port);
}

// The running relay's port is kept for its own server only (a reconnection once a changed
// certificate is accepted); another server starts at its own saved port, never at the origin the
// running relay's server had.
TEST_F(Commands, RunningRelayPortIsKeptForItsOwnServerOnly) {
    qor::test::TlsTestServer a(qor::test::test_certs().ecdsa), b(qor::test::test_certs().rsa);
    auto first = connect(canonical(a.port()), a.presented_fingerprint());
    ASSERT_TRUE(first) << first.error();
    const std::uint16_t running = url_port(url_of(*first));
    // The file now gives A a port other than its running relay's. The next connection must stay at
    // the running one, so that the pages keep their origin.
    ASSERT_TRUE(qor::app::write_saved(
        env_.config_dir,
        Saved{canonical(a.port()), a.presented_fingerprint(), qor::test::free_port()}));

    auto again = connect(canonical(a.port()), a.presented_fingerprint());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, qor::app::ready_json("http://127.0.0.1:" + std::to_string(running) + "/"));

    // For B it is the other way round: A's relay is running, but its port does not count, and the
    // saved one is taken.
    const std::uint16_t saved_for_b = qor::test::free_port();
    ASSERT_TRUE(qor::app::write_saved(
        env_.config_dir, Saved{canonical(b.port()), b.presented_fingerprint(), saved_for_b}));
    auto second = connect(canonical(b.port()), b.presented_fingerprint());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second,
              qor::app::ready_json("http://127.0.0.1:" + std::to_string(saved_for_b) + "/"));
    EXPECT_EQ(running_port(), saved_for_b);
    EXPECT_EQ(qor::app::load_saved(env_.config_dir),
              (Saved{canonical(b.port()), b.presented_fingerprint(), saved_for_b}));
}

// What the windows keep goes for the running relay's server and for the saved one, each once,
// the relay already stopped.
TEST_F(Commands, ForgetDropsTheWebDataOfTheRunningAndTheSavedServer) {
    qor::test::TlsTestServer a(qor::test::test_certs().ecdsa), b(qor::test::test_certs().rsa);
    std::vector<std::string> forgotten;
    env_.forget_web_data = [&](const std::string& server) {
        // The order can only be seen from inside the hook: once the command has answered, the
        // relay is gone in either order.
        EXPECT_FALSE(running_port()) << server;
        forgotten.push_back(server);
    };
    struct Case {
        const char* name;
        bool running_a;
        std::optional<std::uint16_t> saved;  // the server saved, by its port
        std::vector<std::string> expected;
    } cases[] = {
        {"running and saved alike", true, a.port(), {canonical(a.port())}},
        {"running, another saved", true, b.port(), {canonical(a.port()), canonical(b.port())}},
        {"saved only", false, b.port(), {canonical(b.port())}},
        {"neither", false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Connecting also saves A, so the file for the case is written or removed only after this.
        if (c.running_a) {
            ASSERT_TRUE(connect(canonical(a.port()), a.presented_fingerprint()));
        }
        if (c.saved) {
            // Only the address counts here; the pin and the port are fillers.
            ASSERT_TRUE(qor::app::write_saved(env_.config_dir, Saved{canonical(*c.saved), "x", 0}));
        } else {
            ASSERT_TRUE(qor::app::remove_saved(env_.config_dir));
        }
        forgotten.clear();
        // Leaves no relay and no saved server, so the next case starts from nothing.
        ASSERT_TRUE(call("forget_server", "{}"));
        // The order counts too: with A running and B saved, A is dropped first. When both are A,
        // it appears once.
        EXPECT_EQ(forgotten, c.expected);
    }
}

TEST_F(Commands, ForgetStopsTheRelayThenRemovesTheFile) {
    qor::test::TlsTestServer server(qor::test::test_certs().ecdsa);
    ASSERT_TRUE(connect(canonical(server.port()), server.presented_fingerprint()));
    auto port = running_port();
    ASSERT_TRUE(port);
    auto result = call("forget_server", "{}");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(json_text(result), "null");
    EXPECT_FALSE(running_port());
    EXPECT_FALSE(fs::exists(file()));
    // running_port reads the state, which is empty at once; the socket itself closes a little
    // later.
    EXPECT_TRUE(refused_soon(*port));

    // When the file cannot be removed, the relay is stopped all the same: it went first.
    ASSERT_TRUE(connect(canonical(server.port()), server.presented_fingerprint()));
    // Read again, as the new relay need not have the port of the first.
    port = running_port();
    ASSERT_TRUE(port);
    fs::remove(file());
    // A directory in the file's place makes the removal fail with EISDIR, which is 21 on Linux,
    // hence the text below.
    fs::create_directory(file());
    auto failed = call("forget_server", "{}");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(running_port());
    EXPECT_TRUE(refused_soon(*port));
}

// Saving after the relay started fails: the call is rejected and no relay stays behind.
TEST_F(Commands, SaveErrorStopsTheNewRelay) {
    qor::test::TlsTestServer server(qor::test::test_certs().ecdsa);
    std::ofstream(tmp_.path() / "plain") << "x";
    // The parent is a plain file, so nothing can be created below it: ENOTDIR, 20 on Linux. The
    // change counts although env_ is already built, because its hook reads config_dir_ when
    // called.
    config_dir_ = tmp_.path() / "plain" / "sub";
    auto result = connect(canonical(server.port()), server.presented_fingerprint());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
    EXPECT_FALSE(running_port());
}

// Whatever the interleaving, the call that stores last stops the other's relay.
TEST_F(Commands, OverlappingConnectsLeaveOneRelay) {
    qor::test::TlsServerOptions options;
    options.threads = 4;
    qor::test::TlsTestServer server(qor::test::test_certs().ecdsa, options);
    const std::string args = R"({"address":")" + canonical(server.port()) + R"(","fingerprint":")" +
                             server.presented_fingerprint() + "\"}";
    // How the two calls interleave is left to chance, so it is tried three times. From the second
    // round on, the relay of the round before is running as well.
    for (int round = 0; round < 3; ++round) {
        auto p1 = std::make_shared<std::promise<CommandResult>>();
        auto p2 = std::make_shared<std::promise<CommandResult>>();
        auto f1 = p1->get_future(), f2 = p2->get_future();
        // Not through call, which would wait for the first answer before the second command
        // starts.
        qor::app::invoke_command(env_, "connect_server", args,
                                 [p1](CommandResult r) { p1->set_value(std::move(r)); });
        qor::app::invoke_command(env_, "connect_server", args,
                                 [p2](CommandResult r) { p2->set_value(std::move(r)); });
        ASSERT_EQ(f1.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(f2.wait_for(30s), std::future_status::ready);
        auto r1 = f1.get(), r2 = f2.get();
        ASSERT_TRUE(r1) << r1.error();
        ASSERT_TRUE(r2) << r2.error();
        const auto kept = running_port();
        ASSERT_TRUE(kept);
        const std::uint16_t p1_port = url_port(url_of(*r1)), p2_port = url_port(url_of(*r2));
        EXPECT_TRUE(*kept == p1_port || *kept == p2_port);
        for (std::uint16_t p : {p1_port, p2_port}) {
            // Both calls may have been given the same port; it then belongs to the relay that was
            // kept and must not be expected to refuse.
            if (p != *kept) {
                EXPECT_TRUE(refused_soon(p)) << "relay on " << p << " still accepts";
            }
        }
        EXPECT_EQ(try_connect(*kept), 0);
    }
}

namespace {

// A listener of this process at exactly 127.0.0.1:port, as another program's would be.
class PortTaker {
public:
    // Failure is kept in bound_ for the test to assert, as googletest's ASSERT macros cannot be
    // used in a constructor.
    explicit PortTaker(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The relay's connections just closed at that port wait there a while.
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Listening matters as well as binding: the port has to look like one a running program
        // serves.
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 1) == 0;
    }
    ~PortTaker() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    PortTaker(const PortTaker&) = delete;
    PortTaker& operator=(const PortTaker&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// The port a new server's relay is expected at: the first of its derived ports free now.
std::uint16_t derived_port(const std::string& server, std::size_t skip = 0) {
    // To be asked before the server is connected to: afterwards its own relay holds the port, and
    // the next one would be given. `skip` drops that many ports from the front and must not be
    // more than there are.
    auto ports = qor::app::derived_ports(server, qor::app::ephemeral_ports());
    ports.erase(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(skip));
    return qor::app::first_free_port(ports, qor::app::loopback_port_free);
}

}  // namespace

// Two servers trusted one after the other: both listed, the one reconnected to at start first,
// each with its own pin, dates and port; server.json names the last one, byte for byte as ever.
TEST_F(Commands, EachTrustedServerIsListedWithItsOwnPinAndPort) {
    qor::test::TlsTestServer a(qor::test::test_certs().ecdsa), b(qor::test::test_certs().rsa);
    const std::string ca = canonical(a.port()), cb = canonical(b.port());
    const std::uint16_t port_a = derived_port(ca);
    ASSERT_NE(port_a, 0);
    auto ready_a = connect(ca, a.presented_fingerprint());
    ASSERT_TRUE(ready_a) << ready_a.error();
    EXPECT_EQ(url_port(url_of(*ready_a)), port_a) << "derived from A's address";
    // Worked out only once A's relay is listening, so that a port it took counts as taken.
    const std::uint16_t port_b = derived_port(cb);
    auto ready_b = connect(cb, b.presented_fingerprint());
    ASSERT_TRUE(ready_b) << ready_b.error();
    EXPECT_EQ(url_port(url_of(*ready_b)), port_b);
    EXPECT_EQ(read_file(file()),
              qor::app::serialize_saved(Saved{cb, b.presented_fingerprint(), port_b}));

    auto listed = call("known_servers", "{}");
    ASSERT_TRUE(listed) << listed.error();
    const auto& list = listed->as_array();
    ASSERT_EQ(list.size(), 2u) << *listed;
    const auto check = [](const boost::json::value& v, const std::string& address,
                          const std::string& fp, std::uint16_t port) {
        const auto& o = v.as_object();
        EXPECT_EQ(o.at("address"), address.c_str());
        EXPECT_EQ(o.at("fingerprint"), fp.c_str());
        EXPECT_EQ(o.at("port"), port);
        EXPECT_TRUE(o.at("first_trusted").is_string());
        // Each server has been connected to once so far, so both dates are still the same; the
        // history is empty because no pin has changed.
        EXPECT_EQ(o.at("last_used"), o.at("first_trusted"));
        EXPECT_EQ(o.at("pin_history"), boost::json::array{});
    };
    // B comes first because server.json names it, although A was trusted earlier.
    check(list[0], cb, b.presented_fingerprint(), port_b);
    check(list[1], ca, a.presented_fingerprint(), port_a);

    // A restart, back to A: A's own port again, though B's relay ran last.
    state_.running_relay.set(std::nullopt);
    // The listener closes a little after the state is cleared; this waits until the port is really
    // free, as it would be after a restart.
    ASSERT_TRUE(refused_soon(port_b));
    // server.json names B at this point, so A's port has to come from what is recorded or derived
    // for A itself.
    auto again = connect(ca, a.presented_fingerprint());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(url_port(url_of(*again)), port_a);
    auto relisted = call("known_servers", "{}");
    ASSERT_TRUE(relisted);
    EXPECT_EQ(relisted->as_array()[0].as_object().at("address"), ca.c_str()) << *relisted;
}

// The port a server had is taken by another program: the second port derived from its address
// (stable too), which the record then keeps; both taken: any free port, as before.
TEST_F(Commands, ATakenPortGivesTheNextStableOneThenAnyFreeOne) {
    qor::test::TlsTestServer a(qor::test::test_certs().ecdsa);
    const std::string ca = canonical(a.port());
    const auto derived = qor::app::derived_ports(ca, qor::app::ephemeral_ports());
    ASSERT_EQ(derived.size(), 2u);
    // Checked before anything is bound: with one of the two taken by something else, the ports
    // expected below could not be right.
    ASSERT_TRUE(qor::app::loopback_port_free(derived[0]) &&
                qor::app::loopback_port_free(derived[1]))
        << "another program has one of the ports now";
    auto first = connect(ca, a.presented_fingerprint());
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(url_port(url_of(*first)), derived[0]);
    state_.running_relay.set(std::nullopt);
    // PortTaker cannot bind while the relay's listener is still there.
    ASSERT_TRUE(refused_soon(derived[0]));

    // Held until the end of the test, so that both derived ports are taken once the second
    // PortTaker is made.
    PortTaker own(derived[0]);
    ASSERT_TRUE(own.bound());
    auto second = connect(ca, a.presented_fingerprint());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(url_port(url_of(*second)), derived[1]);
    // The record follows the port really used, so the next start asks for the second one first.
    EXPECT_EQ(qor::app::load_known(env_.config_dir)[0].port, derived[1]);
    state_.running_relay.set(std::nullopt);
    ASSERT_TRUE(refused_soon(derived[1]));

    PortTaker fallback(derived[1]);
    ASSERT_TRUE(fallback.bound());
    // With both derived ports taken, the relay must still start, at a third port that accepts
    // connections.
    auto third = connect(ca, a.presented_fingerprint());
    ASSERT_TRUE(third) << third.error();
    const std::uint16_t any = url_port(url_of(*third));
    EXPECT_NE(any, derived[0]);
    EXPECT_NE(any, derived[1]);
    EXPECT_EQ(try_connect(any), 0);
}

// A's certificate changed: connecting with A's old pin changes nothing; accepting the new one
// puts the change into A's history, and B's record is not touched.
TEST_F(Commands, AnAcceptedNewPinGoesIntoItsOwnServersHistoryOnly) {
    qor::test::TlsTestServer a(qor::test::test_certs().ecdsa), b(qor::test::test_certs().rsa);
    const std::string ca = canonical(a.port()), cb = canonical(b.port());
    // The fingerprint of a certificate A does not present, so A looks like a server whose
    // certificate has changed since.
    const std::string old_a = qor::test::test_certs().other.fingerprint;
    // Dates well in the past show what is rewritten: the first must survive the new pin, the
    // second must be replaced.
    const KnownServer a_before{ca, old_a, "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z", 0,
                               {}, {}};
    ASSERT_TRUE(qor::app::write_config_file(env_.config_dir, qor::app::KNOWN_FILE_NAME,
                                            qor::app::serialize_known({a_before})));
    ASSERT_TRUE(connect(cb, b.presented_fingerprint()));
    // Index 1 because load_known gives the file's order, and A was written first. It is
    // known_servers that puts the server of server.json in front.
    const KnownServer b_record = qor::app::load_known(env_.config_dir)[1];
    const std::string list_before = read_file(config_dir_ / "servers.json");

    auto changed = connect(ca, old_a);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, qor::app::cert_changed_json(a.presented_fingerprint()));
    // Byte for byte, so not even A's last_used date may move when the pin did not match.
    EXPECT_EQ(read_file(config_dir_ / "servers.json"), list_before);

    auto accepted = connect(ca, a.presented_fingerprint());
    ASSERT_TRUE(accepted) << accepted.error();
    const auto known = qor::app::load_known(env_.config_dir);
    ASSERT_EQ(known.size(), 2u);
    EXPECT_EQ(known[0].address, ca);
    EXPECT_EQ(known[0].fingerprint, a.presented_fingerprint());
    EXPECT_EQ(known[0].first_trusted, a_before.first_trusted);
    ASSERT_EQ(known[0].pin_history.size(), 1u);
    EXPECT_EQ(known[0].pin_history[0].old_fingerprint, old_a);
    EXPECT_EQ(known[0].pin_history[0].new_fingerprint, a.presented_fingerprint());
    // One connection writes both, so they hold the same moment.
    EXPECT_EQ(known[0].pin_history[0].date, known[0].last_used);
    EXPECT_EQ(known[1], b_record);
}

// The first start of this version: the list is server.json's server, dates not known.
TEST_F(Commands, KnownServersFromServerJsonAlone) {
    ASSERT_TRUE(qor::app::write_saved(env_.config_dir, Saved{"https://10.0.1.20:8443", "AB", 9}));
    // No relay has run and port 9 is only copied. The dates are null and not today's, since
    // server.json does not hold any.
    EXPECT_EQ(json_text(call("known_servers", "{}")),
              R"([{"address":"https://10.0.1.20:8443","fingerprint":"AB","first_trusted":null,)"
              R"("last_used":null,"port":9,"pin_history":[],"login_origins":[]}])");
    EXPECT_FALSE(fs::exists(config_dir_ / "servers.json")) << "reading writes nothing";
    // The list was made up from this file alone, so it is empty once the file is gone.
    ASSERT_TRUE(qor::app::remove_saved(env_.config_dir));
    EXPECT_EQ(json_text(call("known_servers", "{}")), "[]");
}

// Forgetting A keeps B, its relay and server.json; forgetting B, the server of server.json, stops
// its relay and removes the file as forget_server does.
TEST_F(Commands, ForgettingOneServerKeepsTheOthers) {
    qor::test::TlsTestServer a(qor::test::test_certs().ecdsa), b(qor::test::test_certs().rsa);
    const std::string ca = canonical(a.port()), cb = canonical(b.port());
    std::vector<std::string> forgotten;
    env_.forget_web_data = [&](const std::string& server) { forgotten.push_back(server); };
    // A first, then B: B's relay takes the place of A's, and server.json names B. What follows
    // rests on that order.
    ASSERT_TRUE(connect(ca, a.presented_fingerprint()));
    ASSERT_TRUE(connect(cb, b.presented_fingerprint()));
    const auto port_b = running_port();
    ASSERT_TRUE(port_b);
    const std::string saved_bytes = read_file(file());

    bool synchronous = false;
    auto result = call("forget_known_server", R"({"address":")" + ca + "\"}", &synchronous);
    EXPECT_TRUE(synchronous);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(json_text(result), "null");
    // Only A's web data may go; B's windows and relay are in use.
    EXPECT_EQ(forgotten, std::vector<std::string>{ca});
    EXPECT_EQ(running_port(), port_b);
    EXPECT_EQ(try_connect(*port_b), 0);
    EXPECT_EQ(read_file(file()), saved_bytes);
    // The list on disk is checked as well as the answer, which is null whatever was removed.
    const auto left = qor::app::load_known(env_.config_dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].address, cb);

    forgotten.clear();
    ASSERT_TRUE(call("forget_known_server", R"({"address":")" + cb + "\"}"));
    EXPECT_EQ(forgotten, std::vector<std::string>{cb});
    EXPECT_FALSE(running_port());
    EXPECT_TRUE(refused_soon(*port_b));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(json_text(call("known_servers", "{}")), "[]");

    // Nobody's address: nothing happens but the web data's (nothing there either).
    EXPECT_EQ(json_text(call("forget_known_server", R"({"address":"https://z"})")), "null");
}

// forget_server forgets the servers whose web data it drops in the list too.
TEST_F(Commands, ForgetServerTakesItsServersOutOfTheList) {
    qor::test::TlsTestServer a(qor::test::test_certs().ecdsa), b(qor::test::test_certs().rsa);
    ASSERT_TRUE(connect(canonical(a.port()), a.presented_fingerprint()));
    ASSERT_TRUE(connect(canonical(b.port()), b.presented_fingerprint()));
    // B is both the running server and the saved one here, and A is neither, so A alone stays in
    // the list.
    ASSERT_TRUE(call("forget_server", "{}"));
    const auto left = qor::app::load_known(env_.config_dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].address, canonical(a.port()));
}

// A server's login sites in its record are listed with it; forget_login_site takes one back, at
// once and on the main thread, and the windows are told; a site that is no https origin, a server
// no longer known and missing arguments are refused with their texts.
TEST_F(Commands, ALoginSiteIsListedAndTakenBack) {
    std::vector<std::string> told;
    env_.login_sites_changed = [&](const std::string& server) { told.push_back(server); };
    // The record is written directly, with no relay and no connection, so nothing needs to answer
    // at this address.
    ASSERT_TRUE(qor::app::note_connection(env_.config_dir, "https://10.0.1.20:8443", "AB", 9,
                                          "2025-03-12T14:05:09Z"));
    ASSERT_TRUE(
        qor::app::add_login_site(env_.config_dir, "https://10.0.1.20:8443", "https://idp.example"));
    ASSERT_TRUE(qor::app::add_login_site(env_.config_dir, "https://10.0.1.20:8443",
                                         "https://sso.example:8443"));
    auto listed = call("known_servers", "{}");
    ASSERT_TRUE(listed);
    EXPECT_EQ(json_text(listed->as_array()[0].as_object().at("login_origins")),
              R"(["https://idp.example","https://sso.example:8443"])");

    bool synchronous = false;
    const auto forgotten =
        call("forget_login_site",
             R"({"address":"https://10.0.1.20:8443","site":"https://idp.example"})", &synchronous);
    ASSERT_TRUE(forgotten) << forgotten.error();
    EXPECT_EQ(json_text(forgotten), "null");
    EXPECT_TRUE(synchronous);
    // The hook is given the server's address, not the site's.
    EXPECT_EQ(told, std::vector<std::string>{"https://10.0.1.20:8443"});
    EXPECT_EQ(qor::app::load_known(env_.config_dir)[0].login_origins,
              std::vector<std::string>{"https://sso.example:8443"});

    // The first address differs from the known one in its last digit only. The second names the
    // known server, so it is the site's http scheme that is refused. The last two each leave out
    // one argument.
    struct Refused {
        const char* args;
        const char* text;
    } refused[] = {
        {R"({"address":"https://10.0.1.21:8443","site":"https://idp.example"})",
         "serveur inconnu : https://10.0.1.21:8443"},
        {R"({"address":"https://10.0.1.20:8443","site":"http://idp.example"})", "adresse invalide"},
        {R"({"address":"https://10.0.1.20:8443"})", "argument manquant ou invalide : site"},
        {R"({"site":"https://idp.example"})", "argument manquant ou invalide : address"},
    };
    for (const auto& r : refused) {
        const auto result = call("forget_login_site", r.args);
        ASSERT_FALSE(result) << r.args;
        EXPECT_EQ(result.error(), r.text) << r.args;
    }
    // Still the one call from the success above: a refused command must not tell the windows of a
    // change.
    EXPECT_EQ(told.size(), 1u);
}
