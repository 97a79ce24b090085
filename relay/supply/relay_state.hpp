#pragma once
// What a relay is given once and never changes: its server, its pin, its own address, what it
// calls in the shell, and its times and sizes. Every layer above reads it; nothing in it moves.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "relay/tls/liveness.hpp"
#include "relay/tls/upstream.hpp"
#include "relay/values/boot_clock.hpp"
#include "relay/values/server_address.hpp"

namespace qor::relay {

// Fixed in the product; tests pass shorter times and a clock of their own.
struct WarmPolicy {
    // Connections are kept ready this long after the last request, then all are closed and none
    // is opened until the next one: an idle application holds nothing open at the server.
    BootClock::duration keep_for = std::chrono::seconds(30);
    // Servers close connections left idle (nginx after 60 s, others sooner): one ready for this
    // long is replaced by a new one. It stays usable until its replacement is ready, for half as
    // long again at most, so that a request never finds the set empty because of a replacement.
    BootClock::duration ready_for = std::chrono::seconds(10);
    // Ready while requests come, at least.
    std::size_t at_least = 2;
    // Ready or in preparation, for the whole relay (each loop has an equal part). One being
    // replaced is not counted: it stays open until its replacement is ready (a handshake's time).
    std::size_t at_most = 16;
    // Demand is the most requests in flight at once over this window (whole seconds, at most 31),
    // and twice it is prepared: a connection takes about two round trips to get ready. As long as
    // connections are kept, so that a page opened after a pause (the user reading the last one)
    // finds as many as the last.
    std::chrono::seconds demand_window{30};
    // A request sent on a connection made ahead whose bytes the server has not acknowledged after
    // this long met a connection that died while it waited (a sleep, a new network): it fails
    // before any answer. A live server acknowledges within a round trip, however long it then
    // takes to answer.
    std::chrono::steady_clock::duration unacknowledged_for = std::chrono::seconds(5);
    // After the relay's own check found the server unreachable, the next one begins this long
    // after that one began: each wait in turn, then the last one again and again, for as long as
    // a window shows a page of the relay (RelayCallbacks::pages_open). A server that comes back,
    // with another certificate perhaps, is seen within the last wait.
    std::array<BootClock::duration, 5> check_again_after = {
        std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10),
        std::chrono::seconds(30), std::chrono::seconds(60)};
    // Ages run on while the machine sleeps: a connection made before a suspend is old after it.
    BootClock::time_point (*clock)() = BootClock::now;
};

// What the relay grants a webview's connection while it is not being answered. Any local process
// can connect, so none of these may be unbounded. Tunnels have no limit.
struct RelayLimits {
    // From the first byte of a request head to its end.
    std::chrono::steady_clock::duration head_time = std::chrono::seconds(30);
    // Waiting for a request, on a connection used before or never: longer than the webview's own
    // idle limit (60 s), so that the webview normally closes first; then a quiet close.
    std::chrono::steady_clock::duration idle_time = std::chrono::seconds(120);
    // The memory all unfinished request heads of a relay may hold together; beyond it the
    // connection of the oldest one is closed.
    std::size_t heads_memory = 16u << 20;
};

// The shell's side of a relay, called from a runtime thread; any may be empty.
struct RelayCallbacks {
    // A request other than the window's own navigation to a page (a script's, a subresource's, a
    // frame's, a WebSocket) was answered with the changed certificate's page, which the page
    // itself may never show; or the relay's own connection met the changed certificate after a
    // tunnel ended or a connection failed (WarmSet::check_certificate).
    std::function<void()> on_cert_changed;
    // The relay's own check found the server back, with the pinned certificate, after one had
    // found it unreachable.
    std::function<void()> on_server_back;
    // Whether a window shows a page of this relay now; empty: none does.
    std::function<bool()> pages_open;
};

// Who may use a relay. Any local process can connect to it: the application's windows are told
// apart by a secret their web data holds (RelayState::secret).
enum class Admission {
    own_windows,
    anyone,  // the relay's benchmarks only, whose clients are other programs
};

// Times and sizes: fixed in the product, shorter in tests.
struct RelayTuning {
    ConnectTimeouts timeouts;  // 10 s each
    RelayLimits limits;
    WarmPolicy warm;
    Liveness liveness;  // of every connection to the server
};

struct RelayState {
    ServerAddress target;
    std::string pinned_fingerprint;  // as confirmed by the user, not normalised
    std::string local_authority;     // "127.0.0.1:PORT", the only Host the relay accepts
    // Made at each start, never written anywhere: the value of the cookie RELAY_SECRET_COOKIE
    // that every request must carry. Empty: none is asked (Admission::anyone).
    std::string secret;
    RelayCallbacks callbacks;
    RelayTuning tuning;
};

}  // namespace qor::relay
