/*
 * Drives the relay with many simulated HTTP clients, each a coroutine that returns an empty string
 * on success or a short reason on failure. A scenario builds its own io_context, and run_clients
 * spawns the coroutines, runs the context up to the limit and tallies the reasons. Gates hold the
 * clients of a scenario together so that their connections overlap, and Slots limits how many open
 * at once. Within a client, a failure skips the later exchanges but not the gates or the slot
 * release, since the others would otherwise wait until the time limit.
 */
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "clients.hpp"
#include "process_stats.hpp"
#include "relay/tls/asio_wording.hpp"
#include "tls_upstream.hpp"

namespace qor::soak {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using qor::relay::use_tuple;
// Far more than PARTIAL, so the body is still owed when the client resets.
constexpr std::size_t UPLOAD_ANNOUNCED = 4 * 1024 * 1024;
constexpr std::size_t PARTIAL = 256 * 1024;

// Every client of a scenario passes each gate once, successful or not; the last to arrive runs
// `on_full` and lets them all go on. One thread, so no lock.
class Gate {
public:
    // The timer is set to the end of time and so never expires in practice: cancelling it is what
    // wakes the waiters.
    Gate(asio::io_context& context, int count, std::function<void()> on_full = {})
        : left_(count),
          timer_(context, asio::steady_timer::time_point::max()),
          on_full_(std::move(on_full)) {}

    asio::awaitable<void> arrive_and_wait() {
        // With a count of 3, the first two arrivals leave 2 and 1 and wait; the third leaves 0,
        // runs the callback while the others are still suspended, and wakes them. The count must
        // equal the number of clients, or the gate never opens.
        if (--left_ == 0) {
            if (on_full_) on_full_();
            timer_.cancel();
            co_return;
        }
        // The cancellation arrives as an error code in the result, not as an exception, and is
        // ignored because it is the signal to go on.
        co_await timer_.async_wait(use_tuple);
    }

private:
    int left_;
    asio::steady_timer timer_;
    std::function<void()> on_full_;
};

// At most `count` holders at a time (no limit when count <= 0). One thread, so no lock.
class Slots {
public:
    Slots(asio::io_context& context, int count)
        : free_(count),
          limited_(count > 0),
          timer_(context, asio::steady_timer::time_point::max()) {}

    asio::awaitable<void> acquire() {
        if (!limited_) co_return;
        // A loop, not a single test: between the wake-up and this client's turn, another may have
        // taken the freed slot.
        while (free_ == 0) {
            co_await timer_.async_wait(use_tuple);
        }
        --free_;
    }
    void release() {
        if (!limited_) return;
        // Counted before the wake-up, so the woken client finds a slot. When nobody waits, the
        // cancel does nothing and the count alone keeps the slot.
        ++free_;
        timer_.cancel_one();
    }

private:
    int free_;
    bool limited_;
    asio::steady_timer timer_;
};

// An answer head as far as the scenarios need it. A broken connection sets failure, whereas a
// malformed or oversized head is reported as an empty optional instead.
struct Head {
    std::string failure;  // why no head could be read; empty when there is one
    int status = 0;
    std::optional<std::size_t> content_length;
    std::size_t body_already = 0;  // body bytes read together with the head
};

// Here end is the offset of the blank line that closes the head. The status sits at a fixed place:
// "HTTP/1.1 " is 9 characters and the code 3 more, hence the minimum of 12. A status that does not
// start with a number makes stoi throw, which run_clients counts as "exception".
std::optional<Head> parse_head(std::string_view data, std::size_t end) {
    Head head;
    if (!data.starts_with("HTTP/1.1 ") || data.size() < 12) return std::nullopt;
    head.status = std::stoi(std::string(data.substr(9, 3)));
    // Cut at the blank line, so that body bytes cannot be mistaken for a header.
    const std::string_view fields = data.substr(0, end);
    static constexpr std::string_view length = "\r\nContent-Length: ";
    if (const auto at = fields.find(length); at != std::string_view::npos)
        head.content_length = std::stoull(std::string(fields.substr(at + length.size())));
    // The 4 is the blank line's own "\r\n\r\n". With end at 100 and 1128 bytes read, 1024 of them
    // are body.
    head.body_already = data.size() - end - 4;
    return head;
}

// What is wrong with an answer's head, or nothing.
std::string head_problem(const std::optional<Head>& head, int status,
                         std::optional<std::size_t> length) {
    if (!head) return "no answer head";
    if (!head->failure.empty()) return head->failure;
    if (head->status != status) return "status " + std::to_string(head->status);
    // A missing Content-Length also fails here, since an empty optional differs from a set one.
    // Passing no length skips the test, as the 101 answer needs.
    if (length && head->content_length != length) return "unexpected Content-Length";
    return {};
}

// Reads may run past the head into the body. Those bytes are not handed back, only counted in
// body_already, so callers must subtract them from what they still expect.
asio::awaitable<std::optional<Head>> read_head(tcp::socket& socket) {
    std::string data;
    std::vector<char> buf(16384);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) {
            Head none;
            none.failure = "connection ended before an answer head (" + ec.message() + ", " +
                           std::to_string(data.size() + n) + " bytes)";
            co_return none;
        }
        data.append(buf.data(), n);
        // Searches everything read so far, because the blank line may be split between two reads.
        if (const auto end = data.find("\r\n\r\n"); end != std::string::npos)
            co_return parse_head(data, end);
        // Gives up after 64 KiB without a blank line, so a peer that never ends its head cannot
        // grow the buffer without limit.
        if (data.size() > 65536) co_return std::nullopt;
    }
}

// Reads until `wanted` more bytes came, the connection ended, or an error; returns how many.
asio::awaitable<std::size_t> read_up_to(tcp::socket& socket, std::size_t wanted,
                                        bool* ended = nullptr) {
    // Overwritten by each read: the bytes are counted, not checked. One read can bring up to 64
    // KiB, so the result may exceed wanted.
    std::vector<char> buf(65536);
    std::size_t got = 0;
    while (got < wanted) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
        got += n;
        // A clean end and a reset both count as ended; callers that must tell a cut body from a
        // whole one compare the byte count.
        if (ec) {
            if (ended) *ended = true;
            break;
        }
    }
    co_return got;
}

// Completes only when all bytes are written or an error occurs. The view is not copied, so the
// caller's string must outlive the await.
asio::awaitable<bool> send(tcp::socket& socket, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    co_return !ec;
}

asio::awaitable<bool> connect(tcp::socket& socket, const ClientTarget& target) {
    const tcp::endpoint relay(asio::ip::address_v4::loopback(), target.port);
    auto [ec] = co_await socket.async_connect(relay, use_tuple);
    co_return !ec;
}

// Lingering with a zero timeout makes close drop unsent data and send a reset instead of an
// orderly end. Errors are ignored, as the socket may never have connected.
void reset(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

// The extra text must be whole header lines, each with its own "\r\n"; the final "\r\n" is then
// the blank line that ends the head.
std::string request(const ClientTarget& target, std::string_view method, std::string_view path,
                    std::string_view extra = {}) {
    return std::string(method) + " " + std::string(path) +
           " HTTP/1.1\r\nHost: " + target.authority + "\r\n" + std::string(extra) + "\r\n";
}

// Runs `count` clients made by `make(index)` on the scenario's own io_context until they have
// all finished or the limit has passed.
template <class Make>
Outcome run_clients(asio::io_context& context, int count, std::chrono::seconds limit, Make make) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        ++outcome.started;
        // The coroutines use the captures inside make, and the handler refers to outcome. Both
        // hold because they run only during run_for below, while this frame is alive.
        asio::co_spawn(context, make(i), [&outcome](std::exception_ptr e, std::string why) {
            ++outcome.finished;
            if (e) why = "exception";
            if (why.empty())
                ++outcome.succeeded;
            else
                ++outcome.failures[why];
        });
    }
    // Returns early once no client has work left. Clients cut off by the limit appear neither as
    // succeeded nor in failures, only as the gap between started and finished.
    context.run_for(limit);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.timed_out = outcome.finished < outcome.started;
    return outcome;
}

}  // namespace

// Two gates shape the run: no request goes out until every client has tried to connect, and no
// socket closes until every client has its result. The last arrival at the second gate samples the
// descriptors, so the peak is taken with the sockets still open.
Outcome concurrent_requests(const ClientTarget& target, int count, std::chrono::seconds limit) {
    asio::io_context context(1);
    std::size_t peak = 0;
    Gate connected(context, count);
    Gate answered(context, count, [&peak] { peak = sample_process().descriptors; });
    Slots opening(context, target.opening);
    const std::string get = request(target, "GET", "/page");
    auto client = [&](int) -> asio::awaitable<std::string> {
        tcp::socket socket(context);
        std::string why;
        co_await opening.acquire();
        if (!co_await connect(socket, target)) why = "no connection";
        // Released after a failed connect too, or the clients waiting for a slot would stall.
        opening.release();
        co_await connected.arrive_and_wait();
        if (why.empty() && !co_await send(socket, get)) why = "request not sent";
        if (why.empty()) {
            const std::optional<Head> head = co_await read_head(socket);
            why = head_problem(head, 200, PAGE_SIZE);
            if (why.empty() && head->body_already < PAGE_SIZE) {
                // If 1000 bytes of the 4096-byte page came with the head, 3096 remain. The exact
                // comparison below also rejects a read that brings more than that.
                const std::size_t rest = PAGE_SIZE - head->body_already;
                if (co_await read_up_to(socket, rest) != rest) why = "body cut";
            }
        }
        co_await answered.arrive_and_wait();
        co_return why;
    };
    auto outcome = run_clients(context, count, limit, client);
    outcome.peak_descriptors = peak;
    return outcome;
}

// The slot is held through the 101 answer, so the limit covers the whole upgrade and not just the
// TCP connect. Descriptors are sampled when the last client reaches the first gate, before any
// message is sent.
Outcome open_tunnels(const ClientTarget& target, int count, std::chrono::seconds limit) {
    asio::io_context context(1);
    std::size_t peak = 0;
    Gate opened(context, count, [&peak] { peak = sample_process().descriptors; });
    Gate echoed(context, count);
    Slots opening(context, target.opening);
    const std::string upgrade = request(target, "GET", "/ws",
                                        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                        "Sec-WebSocket-Version: 13\r\n");
    auto client = [&](int index) -> asio::awaitable<std::string> {
        tcp::socket socket(context);
        std::string why;
        co_await opening.acquire();
        if (!co_await connect(socket, target)) why = "no connection";
        if (why.empty() && !co_await send(socket, upgrade)) why = "request not sent";
        if (why.empty()) {
            const std::optional<Head> head = co_await read_head(socket);
            why = head_problem(head, 101, std::nullopt);
            if (why.empty() && head->body_already != 0) why = "bytes after the 101 head";
        }
        opening.release();
        co_await opened.arrive_and_wait();

        // A message of its own, so that a tunnel crossing another's bytes would show.
        std::string message = "tunnel " + std::to_string(index) + " ";
        // Pads to a fixed 64 bytes: "tunnel 7 " has 9 characters and gets 55 dots. The reader then
        // knows exactly how much to expect.
        message.resize(64, '.');
        if (why.empty() && !co_await send(socket, message)) why = "message not sent";
        if (why.empty()) {
            std::string back(message.size(), '\0');
            auto [ec, n] = co_await asio::async_read(socket, asio::buffer(back), use_tuple);
            if (ec || n != back.size() || back != message) why = "echo wrong or missing";
        }
        // Tunnels stay open until every echo has been checked, so the messages cross while all the
        // others are up.
        co_await echoed.arrive_and_wait();

        // Our side ends; the server's echo ends on it, and the relay must then close ours.
        if (why.empty()) {
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_send, ec);
            bool ended = false;
            // Asks for a single byte that must not come: success is an ended connection with a
            // count of 0.
            const std::size_t extra = co_await read_up_to(socket, 1, &ended);
            if (!ended || extra != 0) why = "tunnel not closed after the client";
        }
        co_return why;
    };
    auto outcome = run_clients(context, count, limit, client);
    outcome.peak_descriptors = peak;
    return outcome;
}

// The reset comes with most of the announced body unsent, so the relay has to abandon a request it
// has already begun.
Outcome abort_uploads(const ClientTarget& target, int count, std::chrono::seconds limit) {
    asio::io_context context(1);
    const std::string post = request(
        target, "POST", "/upload", "Content-Length: " + std::to_string(UPLOAD_ANNOUNCED) + "\r\n");
    const std::string chunk(16 * 1024, 'u');
    return run_clients(context, count, limit, [&](int) -> asio::awaitable<std::string> {
        tcp::socket socket(context);
        std::string why;
        if (!co_await connect(socket, target)) why = "no connection";
        if (why.empty() && !co_await send(socket, post)) why = "request not sent";
        // 16 chunks of 16 KiB make the 256 KiB.
        for (std::size_t sent = 0; why.empty() && sent < PARTIAL; sent += chunk.size())
            if (!co_await send(socket, chunk)) why = "body not sent";
        // Long enough for the relay to be pumping the body upstream.
        asio::steady_timer pause(context, 20ms);
        co_await pause.async_wait(use_tuple);
        reset(socket);
        co_return why;
    });
}

// Stops reading partway through the body and resets, leaving the relay with data it can no longer
// deliver.
Outcome abort_downloads(const ClientTarget& target, int count, std::chrono::seconds limit) {
    asio::io_context context(1);
    const std::string get = request(target, "GET", "/download");
    return run_clients(context, count, limit, [&](int) -> asio::awaitable<std::string> {
        tcp::socket socket(context);
        std::string why;
        if (!co_await connect(socket, target)) why = "no connection";
        if (why.empty() && !co_await send(socket, get)) why = "request not sent";
        if (why.empty()) {
            const std::optional<Head> head = co_await read_head(socket);
            why = head_problem(head, 200, DOWNLOAD_SIZE);
            if (why.empty() && head->body_already < PARTIAL) {
                const std::size_t rest = PARTIAL - head->body_already;
                // Less-than, not unequal: the last read may overshoot, as more of the body is on
                // its way.
                if (co_await read_up_to(socket, rest) < rest) why = "body cut";
            }
        }
        reset(socket);
        co_return why;
    });
}

// Success here is a truncated answer: the relay must pass on the head and then end the connection,
// not leave the client waiting for the rest.
Outcome server_resets(const ClientTarget& target, int count, std::chrono::seconds limit) {
    asio::io_context context(1);
    const std::string get = request(target, "GET", "/reset");
    return run_clients(context, count, limit, [&](int) -> asio::awaitable<std::string> {
        tcp::socket socket(context);
        std::string why;
        if (!co_await connect(socket, target)) why = "no connection";
        if (why.empty() && !co_await send(socket, get)) why = "request not sent";
        if (why.empty()) {
            const std::optional<Head> head = co_await read_head(socket);
            why = head_problem(head, 200, RESET_ANNOUNCED);
            if (why.empty()) {
                bool ended = false;
                // Asks for the full announced length, so a cut body can end this loop only through
                // the connection ending. With 64 KiB of the 1 MiB delivered, the sum below stays
                // under the announced size and the client succeeds.
                const std::size_t more = co_await read_up_to(socket, RESET_ANNOUNCED, &ended);
                if (!ended)
                    why = "connection not closed";
                else if (head->body_already + more >= RESET_ANNOUNCED)
                    why = "whole body arrived";
            }
        }
        co_return why;
    });
}

}  // namespace qor::soak
