/*
 * Plays queued key steps into a view from a main loop timer, one step per tick. The view is held
 * weakly, so typing does not keep it alive, and its loss ends the run as the last step does.
 */
#include "src/engine/key_typing.hpp"

#include <utility>

namespace qor::app {

namespace {

bool modifier_held(WebKitWebView* view) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(GTK_WIDGET(view)));
    return gdk_keymap_get_modifier_state(keymap) & gtk_accelerator_get_default_mod_mask();
}

}  // namespace

KeyTyping::KeyTyping(WebKitWebView* view, std::vector<KeyStep> steps, std::function<void()> ended)
    : steps_(std::move(steps)), ended_(std::move(ended)) {
    g_weak_ref_init(&view_, view);
    source_ = g_timeout_add(TYPING_STEP_MS, tick, this);
}

KeyTyping::~KeyTyping() {
    if (source_) g_source_remove(source_);
    g_weak_ref_clear(&view_);
}

gboolean KeyTyping::tick(gpointer data) {
    auto* self = static_cast<KeyTyping*>(data);
    g_autoptr(WebKitWebView) view = WEBKIT_WEB_VIEW(g_weak_ref_get(&self->view_));
    // Only the first step waits; a modifier pressed later does not pause the typing.
    if (view && self->next_ == 0 && modifier_held(view)) return G_SOURCE_CONTINUE;
    if (view && self->next_ < self->steps_.size()) {
        for (const SyntheticKey& key : self->steps_[self->next_]) send_key(view, key);
        ++self->next_;
        if (self->next_ < self->steps_.size()) return G_SOURCE_CONTINUE;
    }
    // Cleared first, as the destructor may run inside ended() and must not remove a source that
    // G_SOURCE_REMOVE is about to drop.
    self->source_ = 0;
    // May end this typing: nothing of it is touched after.
    auto ended = std::move(self->ended_);
    ended();
    return G_SOURCE_REMOVE;
}

}  // namespace qor::app
