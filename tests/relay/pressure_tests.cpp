// The relay under pressure: bytes that arrive exactly once and in order while the server asks for
// TLS key updates with the relay's writes backed up, in a tunnel, an upload and a download.

#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/relay/relay_fixture.hpp"

namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace qor::relay::testing {
namespace {

class Pressure : public RelayTest {};

constexpr std::size_t STREAM_SIZE = 32u << 20;
// The server stops reading this often, long enough for the relay's writes to back up.
constexpr std::size_t PAUSE_EVERY = 1u << 20;

// A stream of 64-bit counters, 0, 1, 2, …: a byte sent twice, lost or moved shows at once.
std::string counters(std::uint64_t first, std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes / 8; ++i) {
        const std::uint64_t value = first + i;
        std::memcpy(out.data() + 8 * i, &value, 8);
    }
    return out;
}

class CounterCheck {
public:
    void feed(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            partial_[have_++] = static_cast<unsigned char>(data[i]);
            if (have_ < 8) continue;
            have_ = 0;
            std::uint64_t value = 0;
            std::memcpy(&value, partial_, 8);
            if (value != next_ && first_bad_ == SIZE_MAX) first_bad_ = 8 * next_;
            ++next_;
        }
        bytes_ += n;
    }
    std::size_t bytes() const { return bytes_; }
    // "" when every counter came in order, else where the stream went wrong.
    std::string verdict() const {
        if (first_bad_ == SIZE_MAX) return "";
        return "counters out of order from byte " + std::to_string(first_bad_);
    }

private:
    unsigned char partial_[8] = {};
    std::size_t have_ = 0;
    std::uint64_t next_ = 0;
    std::size_t bytes_ = 0;
    std::size_t first_bad_ = SIZE_MAX;
};

// A small receive buffer: the relay's writes back up as soon as the server stops reading.
void small_receive_buffer(SSL* ssl) {
    const int size = 64 * 1024;
    ::setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// GnuTLS takes at most eight key updates a second from a peer (more is an attack); the servers
// here ask for one at most this often.
constexpr auto KEY_UPDATE_SPACING = 200ms;

// GnuTLS counts key updates as it reads them: a peer that reads nothing for a while (the relay
// while it uploads) takes all those that came meanwhile at once, and no more than this.
constexpr int KEY_UPDATES_AT_ONCE = 8;

// Asks the peer for a key update in return, no more often than GnuTLS allows, and no more than
// `at_most` times in all.
class KeyUpdates {
public:
    explicit KeyUpdates(int at_most = INT_MAX) : left_(at_most) {}
    // True when it asked.
    bool request(SSL* ssl) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < KEY_UPDATE_SPACING || left_ == 0) return false;
        last_ = now;
        --left_;
        SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
        SSL_do_handshake(ssl);  // sends it now rather than with the next write
        return true;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    int left_;
};

// Reads `size` bytes of counters after `already` (bytes read with the head), stopping every
// PAUSE_EVERY bytes to let the relay's writes back up, and asking meanwhile for a key update. In a
// tunnel a byte follows, so that the relay reads the request while its writes wait. A relay that
// uploads a request body reads nothing from the server until the body has gone: it is asked at
// most as often as it can take at once.
enum class Nudge { none, byte };
std::string read_counters_with_key_updates(SSL* ssl, const std::string& already, std::size_t size,
                                           Nudge nudge) {
    CounterCheck check;
    check.feed(already.data(), already.size());
    KeyUpdates updates(nudge == Nudge::none ? KEY_UPDATES_AT_ONCE : INT_MAX);
    std::size_t since_pause = 0;
    char buf[65536];
    while (check.bytes() < size) {
        const int n =
            SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, size - check.bytes())));
        if (n <= 0) return "stream ended after " + std::to_string(check.bytes()) + " bytes";
        check.feed(buf, static_cast<std::size_t>(n));
        since_pause += static_cast<std::size_t>(n);
        if (since_pause >= PAUSE_EVERY) {
            since_pause = 0;
            std::this_thread::sleep_for(10ms);
            if (updates.request(ssl) && nudge == Nudge::byte) ssl_write_all(ssl, "k");
            std::this_thread::sleep_for(10ms);
        }
    }
    const std::string verdict = check.verdict();
    return verdict.empty() ? "intact" : verdict;
}

std::string body_of(const std::string& in) {
    return in.substr(in.find("\r\n\r\n") + 4);
}

TEST_F(Pressure, TunnelUploadSurvivesKeyUpdatesWhileItsWritesWait) {
    test::TlsTestServer server(
        test::test_certs().ecdsa, http_server([](SSL* ssl, const std::string& in) {
            small_receive_buffer(ssl);
            ssl_write_all(ssl,
                          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                          "Upgrade\r\n\r\n");
            const std::string verdict =
                read_counters_with_key_updates(ssl, body_of(in), STREAM_SIZE, Nudge::byte);
            ssl_write_all(ssl, "|" + verdict + "|");
            SSL_shutdown(ssl);
        }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    Client client(relay.port());
    client.send(upgrade_request("/ws", authority(relay)));
    ASSERT_EQ(client.raw_head().rfind("HTTP/1.1 101", 0), 0u);
    // Both directions busy: the upload from a thread of its own, the server's bytes read here.
    std::string upload_failure;
    std::thread uploader([&] {
        constexpr std::size_t block = 64 * 1024;
        try {
            for (std::size_t sent = 0; sent < STREAM_SIZE; sent += block)
                client.send(counters(sent / 8, block));
        } catch (const std::exception& e) {
            upload_failure = e.what();
        }
    });
    const auto [received, end] = client.read_to_end(60s);
    uploader.join();
    EXPECT_EQ(upload_failure, "");
    const auto bar = received.find('|');
    ASSERT_NE(bar, std::string::npos) << "no verdict from the server";
    EXPECT_EQ(received.substr(bar), "|intact|");
    EXPECT_EQ(received.substr(0, bar).find_first_not_of('k'), std::string::npos);
}

TEST_F(Pressure, HttpUploadSurvivesKeyUpdatesWhileItsWritesWait) {
    test::TlsTestServer server(
        test::test_certs().ecdsa, http_server([](SSL* ssl, const std::string& in) {
            small_receive_buffer(ssl);
            const std::string verdict =
                read_counters_with_key_updates(ssl, body_of(in), STREAM_SIZE, Nudge::none);
            ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(verdict.size()) + "\r\n\r\n" + verdict);
            SSL_shutdown(ssl);
        }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    Client client(relay.port());
    client.send("POST /upload HTTP/1.1\r\nHost: " + authority(relay) +
                "\r\nContent-Length: " + std::to_string(STREAM_SIZE) + "\r\n\r\n");
    constexpr std::size_t block = 64 * 1024;
    for (std::size_t sent = 0; sent < STREAM_SIZE; sent += block)
        client.send(counters(sent / 8, block));
    const auto res = client.response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "intact");
}

TEST_F(Pressure, DownloadSurvivesKeyUpdatesAndASlowReader) {
    test::TlsTestServer server(
        test::test_certs().ecdsa, http_server([](SSL* ssl, const std::string&) {
            ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(STREAM_SIZE) +
                                   "\r\n\r\n");
            KeyUpdates updates;
            constexpr std::size_t block = 256 * 1024;
            for (std::size_t sent = 0; sent < STREAM_SIZE; sent += block) {
                if (!ssl_write_all(ssl, counters(sent / 8, block))) return;
                updates.request(ssl);
            }
            SSL_shutdown(ssl);
        }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    Client client(relay.port());
    client.send(get("/download", authority(relay)));
    const std::string head = client.raw_head();
    ASSERT_NE(head.find("Content-Length: " + std::to_string(STREAM_SIZE)), std::string::npos)
        << head;
    CounterCheck check;
    while (check.bytes() < STREAM_SIZE) {
        const std::string part =
            client.read_exact(std::min<std::size_t>(1u << 20, STREAM_SIZE - check.bytes()));
        check.feed(part.data(), part.size());
        // A slow reader: the relay's writes to the webview back up meanwhile.
        if (check.bytes() % (2u << 20) == 0) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(check.verdict(), "");
}

// While both of its sockets stay ready a transfer could keep its loop forever: the relay's own
// answers on the same loop must still come while it runs. Measured in bytes the transfer moves
// meanwhile, not in time: a transfer that gives its loop back lets a small request through within
// a few of its turns.
TEST_F(Pressure, SmallRequestsOnTheLoopOfALargeTransferAreAnswered) {
    enum class Kind { upload, chunked_upload, tunnel };
    for (const Kind kind : {Kind::upload, Kind::chunked_upload, Kind::tunnel}) {
        const char* name = kind == Kind::upload           ? "upload"
                           : kind == Kind::chunked_upload ? "chunked upload"
                                                          : "tunnel";
        std::atomic<std::size_t> received{0};
        test::TlsTestServer server(
            test::test_certs().ecdsa, http_server([&](SSL* ssl, const std::string& in) {
                if (in.rfind("GET", 0) == 0)
                    ssl_write_all(ssl,
                                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: "
                                  "websocket\r\nConnection: Upgrade\r\n\r\n");
                char buf[65536];
                for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
                    received += static_cast<std::size_t>(n);
            }));
        // Everything on one loop, the listener too.
        auto relay = start_on_one_loop(server.address(), test::test_certs().ecdsa.fingerprint);
        Client transfer(relay.port());
        if (kind == Kind::upload) {
            transfer.send("POST /upload HTTP/1.1\r\nHost: " + authority(relay) +
                          "\r\nContent-Length: " + std::to_string(1ull << 40) + "\r\n\r\n");
        } else if (kind == Kind::chunked_upload) {
            transfer.send("POST /upload HTTP/1.1\r\nHost: " + authority(relay) +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n");
        } else {
            transfer.send(upgrade_request("/ws", authority(relay)));
            ASSERT_EQ(transfer.raw_head().rfind("HTTP/1.1 101", 0), 0u);
        }
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            std::string block(1 << 20, 'u');
            if (kind == Kind::chunked_upload) block = "100000\r\n" + block + "\r\n";
            try {
                while (!stop) transfer.send(block);
            } catch (const std::exception&) {
            }
        });
        ASSERT_TRUE(test::wait_until([&] { return received > (8u << 20); }, IO_TIMEOUT)) << name;
        const std::size_t before = received;
        Client small(relay.port());
        small.send(get("/__qor_app/settings", authority(relay)));
        const auto res = small.response();
        const std::size_t moved = received - before;
        stop = true;
        ::shutdown(transfer.fd(), SHUT_RDWR);
        sender.join();
        EXPECT_EQ(res.body(), "Retour aux réglages…") << name;
        EXPECT_LT(moved, 64u << 20)
            << name << ": the transfer kept the loop while the small request waited";
    }
}

}  // namespace
}  // namespace qor::relay::testing
