#include "relay/server/relay_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gnutls/crypto.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/intrusive/list.hpp>

#include "relay/http/error_pages.hpp"
#include "relay/server/forwarding.hpp"
#include "relay/server/tunnel.hpp"
#include "relay/supply/warm_connections.hpp"
#include "relay/tls/asio_wording.hpp"
#include "relay/tls/connection_end.hpp"
#include "relay/tls/deadline.hpp"
#include "relay/tls/private_sockets.hpp"
#include "relay/values/error_text.hpp"

namespace qor::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Stops a relay from whichever thread drops its handle. The listener is shut down at once, so
// that a relay replacing this one can take the port straight away; its owner unregisters it under
// the same mutex before closing, so a shutdown never reaches a descriptor number already reused.
// Connections waiting for their next request are retired on their own loop, which alone knows
// them.
class AcceptTask : public std::enable_shared_from_this<AcceptTask> {
public:
    AcceptTask(int fd, std::vector<asio::any_io_executor> loops,
               const std::shared_ptr<const RelayState>& state)
        : fd_(fd),
          loops_(std::move(loops)),
          idle_(loops_.size()),
          heads_(loops_.size()),
          head_bytes_(loops_.size()) {
        const std::size_t share =
            std::max<std::size_t>(state->tuning.warm.at_most / loops_.size(), 1);
        const auto gate = std::make_shared<CheckGate>();
        for (const auto& loop : loops_)
            warm_.push_back(std::make_shared<WarmSet>(loop, state, share, gate));
        // The sets share no state: each is told by a message on its own loop. They live as long as
        // this task, which their callbacks do not keep alive.
        for (auto& set : warm_) {
            set->on_cert_changed =
                [sets = std::vector<std::weak_ptr<WarmSet>>(warm_.begin(), warm_.end())] {
                    for (const auto& weak : sets)
                        if (auto set = weak.lock()) set->forget();
                };
        }
    }

    // Any thread.
    void stop() {
        {
            std::lock_guard lock(listener_mutex_);
            if (stopped_.exchange(true)) return;
            // A listening socket that is shut down refuses new connections at once, wakes the
            // pending accept, and leaves its port bindable again.
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            asio::post(loops_[i], [self = shared_from_this(), i] { self->retire_idle(i); });
            warm_[i]->stop();
        }
    }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // Any thread: every loop's set forgets its ready connections (they may have died in a sleep
    // or with the network they were made on), or prepares as if a request had come.
    void forget_made_ahead() {
        for (auto& set : warm_) set->forget();
    }
    void prepare_ahead() {
        for (std::size_t i = 0; i < loops_.size(); ++i)
            asio::post(loops_[i], [set = warm_[i]] { set->prepare_ahead(); });
    }
    void closing() {
        std::lock_guard lock(listener_mutex_);
        fd_ = -1;
    }

    // The loops connections are handed to, in turn.
    const std::vector<asio::any_io_executor>& loops() const { return loops_; }
    // On loop `loop`: its connections made ahead of requests.
    WarmSet& warm(std::size_t loop) { return *warm_[loop]; }
    std::weak_ptr<WarmSet> warm_weak(std::size_t loop) { return warm_[loop]; }

    // On loop `loop`. A connection waiting for its next request; false once the relay is stopped.
    struct Idle : boost::intrusive::list_base_hook<
                      boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
        int fd = -1;
        std::size_t loop = 0;
    };
    bool enter_idle(Idle& idle) {
        if (stopped()) return false;
        idle_[idle.loop].push_back(idle);
        return true;
    }
    static void leave_idle(Idle& idle) { idle.unlink(); }

    // On loop `loop`. A request head being read, and the memory its buffer holds. The heads of a
    // loop share an equal part of the relay's budget; when they hold more, the oldest ones'
    // connections are shut down (their reads then fail and they end).
    struct Head : boost::intrusive::list_base_hook<
                      boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
        int fd = -1;
        std::size_t loop = 0;
        std::size_t bytes = 0;
    };
    void head_begins(Head& head) { heads_[head.loop].push_back(head); }
    void head_holds(Head& head, std::size_t bytes, std::size_t budget) {
        if (!head.is_linked()) return;
        auto& held = head_bytes_[head.loop];
        held += bytes;
        held -= head.bytes;
        head.bytes = bytes;
        const std::size_t share = std::max<std::size_t>(budget / loops_.size(), 1);
        auto& heads = heads_[head.loop];
        while (held > share && !heads.empty()) {
            Head& oldest = heads.front();
            ::shutdown(oldest.fd, SHUT_RDWR);
            held -= oldest.bytes;
            oldest.bytes = 0;
            oldest.unlink();
        }
    }
    void head_ends(Head& head) {
        if (!head.is_linked()) return;
        head_bytes_[head.loop] -= head.bytes;
        head.bytes = 0;
        head.unlink();
    }

private:
    // The port may soon belong to the relay that replaces this one (same origin, another pin or
    // server): a connection must not carry the webview's next request to this relay's server.
    // Idle ones close now; busy ones after their answer. Tunnels are not here.
    void retire_idle(std::size_t loop) {
        for (const Idle& idle : idle_[loop]) ::shutdown(idle.fd, SHUT_RDWR);
    }

    using IdleList = boost::intrusive::list<Idle, boost::intrusive::constant_time_size<false>>;
    using HeadList = boost::intrusive::list<Head, boost::intrusive::constant_time_size<false>>;
    std::mutex listener_mutex_;
    int fd_;
    std::atomic<bool> stopped_{false};
    const std::vector<asio::any_io_executor> loops_;
    // One of each per loop, touched by that loop alone.
    std::vector<IdleList> idle_;
    std::vector<HeadList> heads_;  // oldest first
    std::vector<std::size_t> head_bytes_;
    std::vector<std::shared_ptr<WarmSet>> warm_;
};

namespace {

// What a connection reads at once when its next request begins; the head parser takes the rest.
constexpr std::size_t FIRST_READ_SIZE = 4096;

// Errors of the listening socket itself, rather than of one arriving connection: retrying at
// once would only spin.
bool is_persistent_accept_error(const error_code& ec) {
    switch (ec.value()) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
        case EINTR:
            return false;
        default:
            return true;
    }
}

// How long a connection's webview has to end a lingering close.
constexpr std::chrono::seconds LINGER_LIMIT{5};

// Waits for the first byte of the connection's next request, or reads it if it has arrived, for
// at most the relay's idle limit. The wait counts as idle, so that stopping the relay ends it: a
// connection that the webview opened in advance and has not used yet must never carry a request
// to the server of a replaced relay. False when the connection must end instead.
asio::awaitable<bool> next_request_begins(Socket& socket, boost::beast::flat_buffer& buffer,
                                          AcceptTask& task, std::size_t loop,
                                          asio::steady_timer& deadline, const RelayLimits& limits) {
    AcceptTask::Idle idle;
    idle.fd = socket.native_handle();
    idle.loop = loop;
    bool armed = false;
    for (;;) {
        error_code ec;
        const std::size_t n = socket.read_some(buffer.prepare(FIRST_READ_SIZE), ec);
        if (!ec) {
            buffer.commit(n);
            co_return !task.stopped();
        }
        // Reading first spares a trip through the reactor when the request is already here.
        if (ec != asio::error::would_block || !task.enter_idle(idle)) co_return false;
        if (!armed) deadline.expires_after(limits.idle_time);
        armed = true;
        auto waiting = socket.async_wait(tcp::socket::wait_read, asio::deferred);
        auto [wait_ec] = co_await within(deadline, std::move(waiting), use_tuple);
        AcceptTask::leave_idle(idle);
        if (wait_ec) co_return false;
    }
}

// Reads the rest of a request head whose first bytes are in `buffer`, within the relay's time
// limit for a head, its buffer counted against the relay's budget for unfinished heads. (Beast's
// own head reading would not come back between reads, when the buffer grows.)
asio::awaitable<error_code> read_request_head(Socket& socket, boost::beast::flat_buffer& buffer,
                                              RequestParser& parser, AcceptTask& task,
                                              std::size_t loop, asio::steady_timer& deadline,
                                              const RelayLimits& limits) {
    AcceptTask::Head head;
    head.fd = socket.native_handle();
    head.loop = loop;
    task.head_begins(head);
    deadline.expires_after(limits.head_time);
    error_code ec;
    for (;;) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (ec || parser.is_header_done()) break;
        task.head_holds(head, buffer.capacity(), limits.heads_memory);
        auto room = buffer.prepare(boost::beast::read_size(buffer, 65536));
        auto reading = socket.async_read_some(room, asio::deferred);
        auto [read_ec, n] = co_await within(deadline, std::move(reading), use_tuple);
        buffer.commit(n);
        if (read_ec == asio::error::eof)
            read_ec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
        if ((ec = read_ec)) break;
    }
    task.head_ends(head);
    co_return ec;
}

asio::awaitable<void> refuse(Socket& socket, http::status status) {
    auto answer = protocol_error(status);
    co_await send_own_response(socket, std::move(answer), false);
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const RelayState> state,
                                       std::shared_ptr<AcceptTask> task, std::size_t loop) {
    boost::beast::flat_buffer buffer;
    std::optional<Upgraded> upgraded;
    // One timer for whichever phase is under a limit: waiting for a request, reading its head.
    asio::steady_timer deadline(socket.get_executor());
    const RelayLimits& limits = state->tuning.limits;
    for (;;) {
        // Once the relay is stopped, an answered connection closes even with more requests queued.
        if (task->stopped()) co_return;
        if (buffer.size() == 0 &&
            !co_await next_request_begins(socket, buffer, *task, loop, deadline, limits))
            co_return;
        RequestParser parser;
        parser.header_limit(REQUEST_HEAD_LIMIT);
        parser.body_limit(boost::none);
        const error_code ec =
            co_await read_request_head(socket, buffer, parser, *task, loop, deadline, limits);
        if (ec == http::error::header_limit)
            co_return co_await refuse(socket, http::status::request_header_fields_too_large);
        if (ec) {
            if (is_parse_error(ec)) co_await refuse(socket, http::status::bad_request);
            co_return;
        }
        // Only HTTP/1.0 and 1.1 are spoken here, with one Host and a body length both sides read
        // alike.
        const auto& request = parser.get();
        if (head_refused(request)) co_return co_await refuse(socket, http::status::bad_request);
        if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) >
            REQUEST_FIELD_LIMIT)
            co_return co_await refuse(socket, http::status::request_header_fields_too_large);
        const AfterRequest after =
            co_await handle_request(socket, buffer, parser, state, task->warm(loop), upgraded);
        if (after == AfterRequest::tunnel) break;
        if (after == AfterRequest::linger) co_return co_await lingering_close(socket, LINGER_LIMIT);
        if (after == AfterRequest::reset) co_return reset_connection(socket);
        if (after != AfterRequest::keep_alive) co_return;
        // A body or a very large head leaves a large buffer behind; an idle connection keeps
        // only a small one.
        if (buffer.capacity() > 4096 && buffer.size() == 0) buffer.shrink_to_fit();
    }
    // The connection is a tunnel now: it keeps no HTTP state and outlives the relay, which it
    // tells, while there is one, when the server ends it.
    buffer = {};
    std::function<void()> server_ended = [warm = task->warm_weak(loop)] {
        if (auto set = warm.lock()) set->check_certificate();
    };
    task.reset();
    state.reset();
    co_await run_tunnel(socket, std::move(upgraded->client_pending), upgraded->server,
                        std::move(upgraded->server_pending), std::move(server_ended));
}

// Owns the listener. Each connection it accepts lives on one loop from accept to close, the loops
// taking them in turn, so that a page's burst of connections is spread over the cores.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const RelayState> state,
                                  std::shared_ptr<AcceptTask> task) {
    struct Closing {
        AcceptTask& task;
        ~Closing() { task.closing(); }
    } guard{*task};  // destroyed before the acceptor, which closes the descriptor
    asio::steady_timer pause(acceptor.get_executor());
    const auto& loops = task->loops();
    std::size_t next = 0;
    for (;;) {
        if (task->stopped()) break;
        const std::size_t loop = next;
        auto [ec, socket] = co_await accept_private(acceptor, loops[loop]);
        if (task->stopped()) break;
        if (ec) {
            if (is_persistent_accept_error(ec)) {
                pause.expires_after(std::chrono::milliseconds(50));
                co_await pause.async_wait(use_tuple);
            }
            continue;
        }
        next = (next + 1) % loops.size();
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);  // bodies and tunnels try a ready socket first
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), state, task, loop),
                       spawned_end);
    }
    task->closing();
    error_code ignored;
    acceptor.close(ignored);
}

Expected<tcp::acceptor, error_code> bind_listener(const asio::any_io_executor& executor,
                                                  std::uint16_t port) {
    tcp::acceptor acceptor(executor);
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    ec = open_private(acceptor, endpoint.protocol());
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    // As deep as the system allows: a page opens its connections in bursts.
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return unexpected(ec);
    return acceptor;
}

// 32 bytes from the TLS library's generator for keys, in hexadecimal.
Expected<std::string, std::string> new_secret() {
    unsigned char bytes[32];
    if (gnutls_rnd(GNUTLS_RND_KEY, bytes, sizeof bytes) != 0)
        return unexpected(std::string(NO_SECRET_TEXT));
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string secret;
    for (const unsigned char b : bytes) {
        secret += DIGITS[b >> 4];
        secret += DIGITS[b & 0xF];
    }
    return secret;
}

}  // namespace

RelayHandle::RelayHandle(tcp::endpoint local_addr, std::shared_ptr<const RelayState> shared,
                         std::shared_ptr<AcceptTask> task)
    : local_addr_(local_addr), shared_(std::move(shared)), task_(std::move(task)) {}

RelayHandle::RelayHandle(RelayHandle&& other) noexcept
    : local_addr_(other.local_addr_),
      shared_(std::move(other.shared_)),
      task_(std::move(other.task_)) {}

RelayHandle& RelayHandle::operator=(RelayHandle&& other) noexcept {
    if (this != &other) {
        if (task_) task_->stop();
        local_addr_ = other.local_addr_;
        shared_ = std::move(other.shared_);
        task_ = std::move(other.task_);
    }
    return *this;
}

RelayHandle::~RelayHandle() {
    if (task_) task_->stop();
}

void RelayHandle::forget_made_ahead() const {
    if (task_) task_->forget_made_ahead();
}

void RelayHandle::prepare_ahead() const {
    if (task_) task_->prepare_ahead();
}

std::string RelayHandle::url() const {
    return own_origin(shared_->local_authority) + "/";
}

Expected<RelayHandle, std::string> start_relay(const asio::any_io_executor& executor,
                                               ServerAddress target, std::string pinned_fingerprint,
                                               std::uint16_t preferred_port,
                                               RelayCallbacks callbacks, RelayTuning tuning,
                                               Admission admission) {
    return start_relay(std::vector<asio::any_io_executor>{executor}, std::move(target),
                       std::move(pinned_fingerprint), preferred_port, std::move(callbacks), tuning,
                       admission);
}

Expected<RelayHandle, std::string> start_relay(std::vector<asio::any_io_executor> loops,
                                               ServerAddress target, std::string pinned_fingerprint,
                                               std::uint16_t preferred_port,
                                               RelayCallbacks callbacks, RelayTuning tuning,
                                               Admission admission) {
    std::string secret;
    if (admission == Admission::own_windows) {
        auto made = new_secret();
        if (!made) return unexpected(std::move(made).error());
        secret = std::move(made).value();
    }
    // Each loop keeps its own part of the connections made ahead, and one of the webview's
    // connections is kept busy only by a loop that holds at least `at_least` of them: on a machine
    // with many cores the relay serves on fewer loops rather than split its bound thinner.
    const std::size_t most_loops = std::max<std::size_t>(
        tuning.warm.at_most / std::max<std::size_t>(tuning.warm.at_least, 1), 1);
    if (loops.size() > most_loops) loops.resize(most_loops);
    const asio::any_io_executor executor = loops.front();
    auto bound = bind_listener(executor, preferred_port);
    if (!bound && preferred_port != 0) bound = bind_listener(executor, 0);
    if (!bound) return unexpected(os_error_text(bound.error()));
    tcp::acceptor acceptor = std::move(bound).value();

    error_code ec;
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) return unexpected(os_error_text(ec));

    auto state = std::make_shared<RelayState>();
    state->target = std::move(target);
    state->pinned_fingerprint = std::move(pinned_fingerprint);
    state->local_authority = local.address().to_string() + ":" + std::to_string(local.port());
    state->secret = std::move(secret);
    state->callbacks = std::move(callbacks);
    state->tuning = tuning;
    std::shared_ptr<const RelayState> shared = std::move(state);

    auto task = std::make_shared<AcceptTask>(acceptor.native_handle(), std::move(loops), shared);
    asio::co_spawn(executor, accept_loop(std::move(acceptor), shared, task), spawned_end);
    return RelayHandle(local, std::move(shared), std::move(task));
}

}  // namespace qor::relay
