// What tells the application that its connections may have died: logind's signal after a sleep, on
// a bus of the test's own that stands in for the system bus, and the system's network monitor,
// which a new link of the test's makes speak.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/desktop/wake_watch.hpp"
#include "tests/support/far_host.hpp"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

// A D-Bus daemon of the test's own, with the session bus's rules (anyone may own a name).
class PrivateBus {
public:
    PrivateBus() {
        const gchar* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1",
                               nullptr};
        gint out = -1;
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                      G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid_, nullptr, &out,
                                      nullptr, &error)) {
            why_ = error->message;
            g_error_free(error);
            return;
        }
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out);
        if (address_.empty()) why_ = "dbus-daemon printed no address";
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& why_not() const { return why_; }

    GDBusConnection* connect() const {
        return g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

private:
    GPid pid_ = -1;
    std::string address_;
    std::string why_;
};

void say_prepare_for_sleep(GDBusConnection* from, bool going) {
    g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  g_variant_new("(b)", going), nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
}

TEST(WakeWatch, TheReturnFromASleepWakesAndOnlyLogindIsHeard) {
    PrivateBus bus;
    ASSERT_EQ(bus.why_not(), "");
    g_autoptr(GDBusConnection) app = bus.connect();
    g_autoptr(GDBusConnection) logind = bus.connect();
    g_autoptr(GDBusConnection) other = bus.connect();
    ASSERT_TRUE(app && logind && other);
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        logind, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_TRUE(owned);

    int wakes = 0;
    app::WakeWatch watch([&] { ++wakes; }, nullptr);
    watch.listen_to(app);
    say_prepare_for_sleep(other, false);  // anyone but logind
    say_prepare_for_sleep(logind, true);  // going to sleep
    pump_for(300ms);
    EXPECT_EQ(wakes, 0);
    say_prepare_for_sleep(logind, false);
    EXPECT_TRUE(pump_until([&] { return wakes == 1; }, 5s));
    pump_for(200ms);
    EXPECT_EQ(wakes, 1);
}

TEST(WakeWatch, ANetworkChangeWakes) {
    if (auto why = FarHost::unavailable()) GTEST_SKIP() << "no link to add: " << *why;
    int wakes = 0;
    app::WakeWatch watch([&] { ++wakes; }, g_network_monitor_get_default());
    pump_for(300ms);  // whatever the monitor says as it starts
    wakes = 0;
    std::optional<FarHost> link;
    link.emplace();  // a new route
    EXPECT_TRUE(pump_until([&] { return wakes > 0; }, 10s));
}

}  // namespace
}  // namespace qor::test
