#pragma once
// The moments when connections may have died without a word: the machine comes back from a sleep
// (logind's PrepareForSleep(false) on the system bus) or the network changes (GNetworkMonitor).
// Where neither can be heard (no system bus, no monitor), nothing is. Main thread only.

#include <functional>
#include <memory>

#include <gio/gio.h>

namespace qor::app {

class WakeWatch {
public:
    // `on_wake` runs on the main thread at each such moment; `monitor` may be null.
    WakeWatch(std::function<void()> on_wake, GNetworkMonitor* monitor);
    ~WakeWatch();
    WakeWatch(const WakeWatch&) = delete;
    WakeWatch& operator=(const WakeWatch&) = delete;

    // Hears logind on `bus` from now on (the system bus, or a stand-in): only the owner of
    // logind's name is heard.
    void listen_to(GDBusConnection* bus);

    void woke() { on_wake_(); }
    // Finds the watch while it lives, for an answer that may come after its end.
    std::weak_ptr<WakeWatch*> weak() const { return self_; }

private:
    std::shared_ptr<WakeWatch*> self_;
    std::function<void()> on_wake_;
    GNetworkMonitor* monitor_ = nullptr;  // a reference
    gulong changed_ = 0;
    GDBusConnection* bus_ = nullptr;  // a reference
    guint sleeping_ = 0;
};

// The application's: the default network monitor, and logind on the system bus once it is
// reached (asynchronously, so that the window never waits for it).
std::unique_ptr<WakeWatch> watch_wakeups(std::function<void()> on_wake);

}  // namespace qor::app
