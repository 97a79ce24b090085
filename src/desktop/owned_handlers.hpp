#pragma once
// A signal's handler that owns the data it is given: freed with the handler's closure, when the
// handler is disconnected or its object goes, so that no handler outlives what it reads.

#include <memory>

#include <glib-object.h>

namespace qor::app {

// Connects `handler` to `signal` of `instance` with `data`, which the connection takes; the data
// for the handler's other uses (valid as long as the connection).
template <class T>
T* connect_owning(gpointer instance, const char* signal, GCallback handler,
                  std::unique_ptr<T> data) {
    T* owned = data.release();
    g_signal_connect_data(
        instance, signal, handler, owned, [](gpointer p, GClosure*) { delete static_cast<T*>(p); },
        GConnectFlags(0));
    return owned;
}

}  // namespace qor::app
