#include "src/header_bar.hpp"

#include "src/app_window.hpp"

namespace qor::app {

namespace {

constexpr const char* ACTION_GROUP = "win";

// An item of the window's menu: its label, its action's name in the window's group, what it
// does, and whether it means anything only while the window shows a server's pages.
struct MenuEntry {
    const char* label;
    const char* action;
    void (*run)(AppWindow& window);
    bool needs_server;
};

constexpr MenuEntry MENU[] = {
    {WAY_BACK_LABEL, "way-back", [](AppWindow& w) { go_back_to_settings(w.shell); }, true},
};

struct Activation {
    AppWindow* window;
    const MenuEntry* entry;
};

void on_activate(GSimpleAction*, GVariant*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    activation->entry->run(*activation->window);
}

}  // namespace

GtkWidget* create_header_bar(AppWindow& window) {
    // GTK gives F10 to the window, which moves the focus to the header bar; a console's programs
    // need it. Unset for the whole process, as terminals do: no window of ours has a menu bar.
    g_object_set(gtk_settings_get_default(), "gtk-menu-bar-accel", nullptr, nullptr);
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), MAIN_WINDOW_TITLE);
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);

    g_autoptr(GSimpleActionGroup) actions = g_simple_action_group_new();
    g_autoptr(GMenu) menu = g_menu_new();
    for (const MenuEntry& entry : MENU) {
        g_autoptr(GSimpleAction) action = g_simple_action_new(entry.action, nullptr);
        g_signal_connect_data(
            action, "activate", G_CALLBACK(on_activate), new Activation{&window, &entry},
            [](gpointer p, GClosure*) { delete static_cast<Activation*>(p); }, GConnectFlags(0));
        g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(action));
        g_autofree gchar* detailed = g_strconcat(ACTION_GROUP, ".", entry.action, nullptr);
        g_menu_append(menu, entry.label, detailed);
    }
    gtk_widget_insert_action_group(window.window, ACTION_GROUP, G_ACTION_GROUP(actions));

    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(button), TRUE);
    gtk_button_set_image(GTK_BUTTON(button),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(button, WINDOW_MENU_LABEL);
    atk_object_set_name(gtk_widget_get_accessible(button), WINDOW_MENU_LABEL);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);
    gtk_widget_show_all(header);
    return header;
}

void show_server_in_header(AppWindow& window, const std::string* server) {
    gtk_header_bar_set_subtitle(GTK_HEADER_BAR(window.header), server ? server->c_str() : nullptr);
    GActionGroup* group = gtk_widget_get_action_group(window.window, ACTION_GROUP);
    for (const MenuEntry& entry : MENU) {
        if (!entry.needs_server) continue;
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(group), entry.action);
        g_simple_action_set_enabled(G_SIMPLE_ACTION(action), server != nullptr);
    }
}

}  // namespace qor::app
