#include "src/widgets/header_bar.hpp"

#include <memory>
#include <utility>

#include "src/desktop/fullscreen.hpp"
#include "src/desktop/owned_handlers.hpp"
#include "src/desktop/window_state.hpp"
#include "src/desktop/zoom.hpp"

namespace qor::app {

namespace {

constexpr const char* ACTION_GROUP = "win";

// The menu's sections, top to bottom: the zoom's row of buttons, the window's items, then the
// keyboard's.
enum Section : int { ZOOM_ROW, WINDOW_ITEMS, KEYBOARD_ITEMS, SECTION_COUNT };

// The header's window and what its menu does there.
struct Menu {
    GtkWidget* window;
    WindowMenuActions actions;
};

// An item of the window's menu: its action's name in the window's group, its label now, what it
// does, whether it means anything only while the window shows a server's pages, its section, and
// the icon it shows in the zoom's row (its label then goes to screen readers and the tooltip);
// whether it is checked now, for a check item; whether it is hidden rather than disabled without a
// server's pages.
struct MenuEntry {
    const char* action;
    std::string (*label)(const Menu& menu);
    void (*run)(const Menu& menu);
    bool needs_server;
    Section section;
    const char* icon;
    bool (*checked)(const Menu& menu) = nullptr;
    bool hidden_without_server = false;
};

constexpr MenuEntry MENU[] = {
    {"zoom-out", [](const Menu&) -> std::string { return ZOOM_OUT_LABEL; },
     [](const Menu& m) { m.actions.zoom(-1); }, false, ZOOM_ROW, "zoom-out-symbolic"},
    // The level, which resets it.
    {"zoom-reset", [](const Menu& m) { return zoom_label(m.actions.zoom_level()); },
     [](const Menu& m) { m.actions.zoom(0); }, false, ZOOM_ROW, nullptr},
    {"zoom-in", [](const Menu&) -> std::string { return ZOOM_IN_LABEL; },
     [](const Menu& m) { m.actions.zoom(1); }, false, ZOOM_ROW, "zoom-in-symbolic"},
    {"fullscreen", [](const Menu& m) -> std::string { return fullscreen_label(m.window); },
     [](const Menu& m) { toggle_fullscreen(m.window); }, false, WINDOW_ITEMS, nullptr},
    {"way-back", [](const Menu&) -> std::string { return WAY_BACK_LABEL; },
     [](const Menu& m) { m.actions.way_back(); }, true, WINDOW_ITEMS, nullptr},
    {"capture-keyboard", [](const Menu&) -> std::string { return CAPTURE_KEYBOARD_LABEL; },
     [](const Menu& m) { m.actions.capture_keyboard(); }, true, KEYBOARD_ITEMS, nullptr,
     [](const Menu& m) { return m.actions.keyboard_captured(); }, true},
    {"send-ctrl-alt-del", [](const Menu&) -> std::string { return SEND_CTRL_ALT_DEL_LABEL; },
     [](const Menu& m) { m.actions.send_ctrl_alt_del(); }, true, KEYBOARD_ITEMS, nullptr, nullptr,
     true},
    {"type-clipboard",
     [](const Menu& m) -> std::string {
         return m.actions.typing_clipboard() ? STOP_TYPING_LABEL : TYPE_CLIPBOARD_LABEL;
     },
     [](const Menu& m) { m.actions.type_clipboard(); }, true, KEYBOARD_ITEMS, nullptr, nullptr,
     true},
};

struct Activation {
    const Menu* menu;
    const MenuEntry* entry;
};

void on_activate(GSimpleAction*, GVariant*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    activation->entry->run(*activation->menu);
}

// What goes with the header: its menu's sections, and the menu's window and actions.
struct Sections {
    GMenu* menus[SECTION_COUNT] = {};
    Menu menu;
    // The known servers, after the table's sections; their items change with the list.
    GMenu* servers = nullptr;
    ~Sections() {
        for (GMenu* section : menus) g_object_unref(section);
        if (servers) g_object_unref(servers);
    }
};

Sections& sections_of(GtkWidget* header) {
    return *static_cast<Sections*>(g_object_get_data(G_OBJECT(header), "qor-menu-sections"));
}

GMenuItem* menu_item(const Menu& menu, const MenuEntry& entry) {
    g_autofree gchar* detailed = g_strconcat(ACTION_GROUP, ".", entry.action, nullptr);
    GMenuItem* item = g_menu_item_new(entry.label(menu).c_str(), detailed);
    if (entry.icon) g_menu_item_set_attribute(item, "verb-icon", "s", entry.icon);
    if (entry.hidden_without_server)
        g_menu_item_set_attribute(item, "hidden-when", "s", "action-disabled");
    return item;
}

// The entry's place in its section.
int index_in_section(const MenuEntry& entry) {
    int index = 0;
    for (const MenuEntry& other : MENU) {
        if (&other == &entry) return index;
        if (other.section == entry.section) ++index;
    }
    return index;
}

// A known server chosen: connected to unless the window shows its pages already. The mark moves
// only once the window shows the server's pages (show_server_in_header).
void on_server_chosen(GSimpleAction* action, GVariant* parameter, gpointer data) {
    const auto* menu = static_cast<const Menu*>(data);
    g_autoptr(GVariant) state = g_action_get_state(G_ACTION(action));
    const std::string server = g_variant_get_string(parameter, nullptr);
    if (server != g_variant_get_string(state, nullptr) && menu->actions.switch_server)
        menu->actions.switch_server(server);
}

// A menu item's label reads "_" as the mark of its access key: an address's own are doubled.
std::string label_of_address(const std::string& server) {
    std::string label;
    for (char c : server) {
        if (c == '_') label += '_';
        label += c;
    }
    return label;
}

// The servers' items, made again only when the list has changed.
void refresh_servers(Sections& sections) {
    if (!sections.menu.actions.known_servers) return;
    const std::vector<std::string> servers = sections.menu.actions.known_servers();
    GMenuModel* model = G_MENU_MODEL(sections.servers);
    bool same = g_menu_model_get_n_items(model) == static_cast<int>(servers.size());
    for (int i = 0; same && i < g_menu_model_get_n_items(model); ++i) {
        g_autofree gchar* shown = nullptr;
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &shown);
        same = shown && label_of_address(servers[static_cast<std::size_t>(i)]) == shown;
    }
    if (same) return;
    g_menu_remove_all(sections.servers);
    for (const std::string& server : servers) {
        g_autoptr(GMenuItem) item = g_menu_item_new(label_of_address(server).c_str(), nullptr);
        g_autofree gchar* action = g_strconcat(ACTION_GROUP, ".", SERVER_ACTION, nullptr);
        g_menu_item_set_action_and_target_value(item, action, g_variant_new_string(server.c_str()));
        g_menu_append_item(sections.servers, item);
    }
}

void on_menu_toggled(GtkToggleButton* button, gpointer data) {
    if (gtk_toggle_button_get_active(button)) refresh_servers(*static_cast<Sections*>(data));
}

constexpr const char* CAPTURED_BUTTON = "qor-captured-button";

void on_captured_clicked(GtkButton*, gpointer menu) {
    static_cast<Menu*>(menu)->actions.capture_keyboard();
}

// Before the menu's button, hidden but while the keyboard is captured.
void add_captured_button(GtkWidget* header, Menu& menu) {
    GtkWidget* button = gtk_button_new_with_label(RELEASE_KEY_LABEL);
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("input-keyboard-symbolic",
                                                                          GTK_ICON_SIZE_BUTTON));
    gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "suggested-action");
    g_signal_connect(button, "clicked", G_CALLBACK(on_captured_clicked), &menu);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);
    gtk_widget_set_no_show_all(button, TRUE);
    g_object_set_data(G_OBJECT(header), CAPTURED_BUTTON, button);
}

// Once per process: another site than the server's, in a colour no page can put there.
void add_login_site_style() {
    static bool added = false;
    if (added) return;
    added = true;
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "headerbar.login-site { background-image: none;"
                                    " background-color: #7a4b00; }"
                                    " headerbar.login-site .title, headerbar.login-site .subtitle"
                                    " { color: #ffffff; opacity: 1; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

GtkWidget* create_header_bar(GtkWidget* window, WindowMenuActions actions) {
    // GTK gives F10 to the window, which moves the focus to the header bar; a console's programs
    // need it. Unset for the whole process, as terminals do: no window of ours has a menu bar.
    g_object_set(gtk_settings_get_default(), "gtk-menu-bar-accel", nullptr, nullptr);
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), MAIN_WINDOW_TITLE);
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);

    auto* sections = new Sections{{}, {window, std::move(actions)}};
    g_object_set_data_full(G_OBJECT(header), "qor-menu-sections", sections,
                           [](gpointer p) { delete static_cast<Sections*>(p); });
    for (GMenu*& section : sections->menus) section = g_menu_new();
    g_autoptr(GSimpleActionGroup) group = g_simple_action_group_new();
    for (const MenuEntry& entry : MENU) {
        // A boolean state makes a check item of it.
        g_autoptr(GSimpleAction) action =
            entry.checked
                ? g_simple_action_new_stateful(entry.action, nullptr,
                                               g_variant_new_boolean(entry.checked(sections->menu)))
                : g_simple_action_new(entry.action, nullptr);
        connect_owning(action, "activate", G_CALLBACK(on_activate),
                       std::make_unique<Activation>(Activation{&sections->menu, &entry}));
        g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(action));
        g_autoptr(GMenuItem) item = menu_item(sections->menu, entry);
        g_menu_append_item(sections->menus[entry.section], item);
    }
    g_autoptr(GSimpleAction) server = g_simple_action_new_stateful(
        SERVER_ACTION, G_VARIANT_TYPE_STRING, g_variant_new_string(""));
    g_signal_connect(server, "activate", G_CALLBACK(on_server_chosen), &sections->menu);
    g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(server));
    sections->servers = g_menu_new();
    gtk_widget_insert_action_group(window, ACTION_GROUP, G_ACTION_GROUP(group));

    g_autoptr(GMenu) menu = g_menu_new();
    g_autoptr(GMenuItem) zoom_row =
        g_menu_item_new_section(nullptr, G_MENU_MODEL(sections->menus[ZOOM_ROW]));
    g_menu_item_set_attribute(zoom_row, "display-hint", "s", "horizontal-buttons");
    g_menu_append_item(menu, zoom_row);
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(sections->menus[WINDOW_ITEMS]));
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(sections->menus[KEYBOARD_ITEMS]));
    g_menu_append_section(menu, SERVERS_SECTION_LABEL, G_MENU_MODEL(sections->servers));
    refresh_servers(*sections);

    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(button), TRUE);
    gtk_button_set_image(GTK_BUTTON(button),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(button, WINDOW_MENU_LABEL);
    // The list may have changed since the menu was last shown (a server forgotten).
    g_signal_connect(button, "toggled", G_CALLBACK(on_menu_toggled), sections);
    atk_object_set_name(gtk_widget_get_accessible(button), WINDOW_MENU_LABEL);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);
    gtk_widget_show_all(header);
    add_captured_button(header, sections->menu);
    return header;
}

void show_server_in_header(GtkWidget* header, const std::string* server) {
    gtk_header_bar_set_subtitle(GTK_HEADER_BAR(header), server ? server->c_str() : nullptr);
    GActionGroup* group =
        gtk_widget_get_action_group(sections_of(header).menu.window, ACTION_GROUP);
    g_simple_action_set_state(
        G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(group), SERVER_ACTION)),
        g_variant_new_string(server ? server->c_str() : ""));
    for (const MenuEntry& entry : MENU) {
        if (!entry.needs_server) continue;
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(group), entry.action);
        g_simple_action_set_enabled(G_SIMPLE_ACTION(action), server != nullptr);
    }
}

void show_login_site_in_header(GtkWidget* header, const std::string* site) {
    add_login_site_style();
    GtkStyleContext* style = gtk_widget_get_style_context(header);
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), site ? LOGIN_SITE_TITLE : MAIN_WINDOW_TITLE);
    if (site) {
        gtk_header_bar_set_subtitle(GTK_HEADER_BAR(header), site->c_str());
        gtk_style_context_add_class(style, LOGIN_SITE_STYLE);
    } else {
        gtk_style_context_remove_class(style, LOGIN_SITE_STYLE);
    }
}

void refresh_header_menu(GtkWidget* header) {
    Sections& sections = sections_of(header);
    refresh_servers(sections);
    GActionGroup* group = gtk_widget_get_action_group(sections.menu.window, ACTION_GROUP);
    for (const MenuEntry& entry : MENU) {
        if (entry.checked) {
            GAction* action = g_action_map_lookup_action(G_ACTION_MAP(group), entry.action);
            g_simple_action_set_state(G_SIMPLE_ACTION(action),
                                      g_variant_new_boolean(entry.checked(sections.menu)));
        }
        GMenu* section = sections.menus[entry.section];
        const int index = index_in_section(entry);
        g_autofree gchar* shown = nullptr;
        g_menu_model_get_item_attribute(G_MENU_MODEL(section), index, G_MENU_ATTRIBUTE_LABEL, "s",
                                        &shown);
        const std::string label = entry.label(sections.menu);
        if (shown && label == shown) continue;
        // A menu's items do not change: this one is replaced.
        g_autoptr(GMenuItem) item = menu_item(sections.menu, entry);
        g_menu_remove(section, index);
        g_menu_insert_item(section, index, item);
    }
}

void show_keyboard_captured(GtkWidget* header, bool captured) {
    auto* button = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(header), CAPTURED_BUTTON));
    gtk_widget_set_visible(button, captured);
}

}  // namespace qor::app
