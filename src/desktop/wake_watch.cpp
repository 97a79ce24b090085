/*
 * Funnels two system signals, a network change and a return from sleep, into one callback.
 * watch_wakeups builds the watch on the default monitor, then asks for the system bus; the answer
 * reaches listen_to through on_system_bus. Both signal handlers hold a raw WakeWatch pointer, so
 * the destructor must cut both.
 */
#include "src/desktop/wake_watch.hpp"

#include <utility>

namespace qor::app {

namespace {

constexpr const char* LOGIN_NAME = "org.freedesktop.login1";
constexpr const char* LOGIN_PATH = "/org/freedesktop/login1";
constexpr const char* LOGIN_MANAGER = "org.freedesktop.login1.Manager";

void on_network_changed(GNetworkMonitor*, gboolean, gpointer watch) {
    static_cast<WakeWatch*>(watch)->woke();
}

// PrepareForSleep(true) comes before the sleep, (false) after it: only the return matters.
void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer watch) {
    // g_variant_get needs exactly this type, so a signal with any other signature is dropped
    // unread.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean going = TRUE;
    g_variant_get(parameters, "(b)", &going);
    if (!going) static_cast<WakeWatch*>(watch)->woke();
}

void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
    // Takes back the heap weak_ptr from watch_wakeups, so it is freed even when the bus failed or
    // the watch is gone. Locking keeps only the pointer cell alive, not the WakeWatch: that is
    // enough because the watch ends on this same thread.
    std::unique_ptr<std::weak_ptr<WakeWatch*>> watch(static_cast<std::weak_ptr<WakeWatch*>*>(data));
    g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, nullptr);
    if (auto alive = watch->lock(); alive && bus) (*alive)->listen_to(bus);
}

}  // namespace

WakeWatch::WakeWatch(std::function<void()> on_wake, GNetworkMonitor* monitor)
    : self_(std::make_shared<WakeWatch*>(this)), on_wake_(std::move(on_wake)), monitor_(monitor) {
    if (monitor_) {
        g_object_ref(monitor_);
        changed_ =
            g_signal_connect(monitor_, "network-changed", G_CALLBACK(on_network_changed), this);
    }
}

WakeWatch::~WakeWatch() {
    if (monitor_) {
        // The monitor can outlive the watch, so giving up the reference alone would leave a
        // handler with a dangling pointer.
        g_signal_handler_disconnect(monitor_, changed_);
        g_object_unref(monitor_);
    }
    if (bus_) {
        g_dbus_connection_signal_unsubscribe(bus_, sleeping_);
        g_object_unref(bus_);
    }
}

void WakeWatch::listen_to(GDBusConnection* bus) {
    // The first bus stays: a second subscription would overwrite sleeping_, the only id by which
    // the first can be removed.
    if (bus_ || !bus) return;
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    sleeping_ = g_dbus_connection_signal_subscribe(
        bus_, LOGIN_NAME, LOGIN_MANAGER, "PrepareForSleep", LOGIN_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, this, nullptr);
}

std::unique_ptr<WakeWatch> watch_wakeups(std::function<void()> on_wake) {
    auto watch = std::make_unique<WakeWatch>(std::move(on_wake), g_network_monitor_get_default());
    g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_system_bus,
              new std::weak_ptr<WakeWatch*>(watch->weak()));
    return watch;
}

}  // namespace qor::app
