/*
 * Wraps the work in a one-shot idle source, which owns it on the heap.
 */
#include "src/desktop/main_loop.hpp"

#include <utility>

#include <glib.h>

namespace qor::app {

namespace {

using Work = std::function<void()>;

gboolean run_work(gpointer work) {
    (*static_cast<Work*>(work))();
    // Removing the source calls free_work, so the work isn't deleted here.
    return G_SOURCE_REMOVE;
}

void free_work(gpointer work) {
    delete static_cast<Work*>(work);
}

}  // namespace

void post_to_main_loop(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_work, new Work(std::move(work)), free_work);
}

}  // namespace qor::app
