#pragma once
// A window's header bar: "Qor", the address of the server whose pages the window shows, and the
// window's menu. Unlike the view's context menu, no page can hide or cancel it, and it takes no
// key of its own (a console needs them all, F10 included). Main thread only.

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace qor::app {

// The way back to the settings: the header bar menu's item, and the context menu's on every page
// but the settings page itself.
inline constexpr const char* WAY_BACK_LABEL = "Réglages du serveur";

// The keyboard's items, in the header bar menu and the context menu of a server's pages.
inline constexpr const char* CAPTURE_KEYBOARD_LABEL = "Capturer le clavier";
inline constexpr const char* SEND_CTRL_ALT_DEL_LABEL = "Envoyer Ctrl+Alt+Suppr";
inline constexpr const char* TYPE_CLIPBOARD_LABEL = "Taper le presse-papiers";
inline constexpr const char* STOP_TYPING_LABEL = "Arrêter de taper le presse-papiers";
// Shown in the header bar while the keyboard is captured, and over the page in full screen.
inline constexpr const char* RELEASE_KEY_LABEL = "Ctrl droit : libérer le clavier";

// The menu button's name for screen readers and its tooltip.
inline constexpr const char* WINDOW_MENU_LABEL = "Menu de la fenêtre";
inline constexpr const char* ZOOM_OUT_LABEL = "Zoom arrière";
inline constexpr const char* ZOOM_IN_LABEL = "Zoom avant";
// The section of the known servers, the one whose pages the window shows marked.
inline constexpr const char* SERVERS_SECTION_LABEL = "Serveurs";
inline constexpr const char* SERVER_ACTION = "server";

// What the menu does that only its window knows, given by the window.
struct WindowMenuActions {
    std::function<void(int direction)> zoom;  // a step in (1), out (-1), back to 100 % (0)
    std::function<double()> zoom_level;       // of the page the window shows now
    std::function<void()> way_back;           // to the settings page
    // The known servers' addresses, in the settings page's order; connecting to one of them.
    std::function<std::vector<std::string>()> known_servers;
    std::function<void(const std::string& server)> switch_server;
    // The keyboard's items, for a server's pages only (window_keyboard.hpp).
    std::function<bool()> keyboard_captured;
    std::function<void()> capture_keyboard;  // captures it, or gives it back
    std::function<void()> send_ctrl_alt_del;
    std::function<bool()> typing_clipboard;
    std::function<void()> type_clipboard;  // types it, or stops
};

// The header bar of `window`, with its menu (whose actions it adds to the window).
GtkWidget* create_header_bar(GtkWidget* window, WindowMenuActions actions);

// Says which server's pages the window shows (none: the settings page), marks it among the known
// servers and enables the menu's items that need one.
void show_server_in_header(GtkWidget* header, const std::string* server);

// The header bar's title while the window shows a login site's page (login_sites.hpp), and its
// style class then.
inline constexpr const char* LOGIN_SITE_TITLE = "Site de connexion";
inline constexpr const char* LOGIN_SITE_STYLE = "login-site";

// Says that the window shows a login site's page, `site` (its address as an origin), in a style of
// its own; none: the window's title again (show_server_in_header says the rest).
void show_login_site_in_header(GtkWidget* header, const std::string* site);

// The menu's items that say what the window is now (its zoom level, full screen or not, the
// keyboard captured or not) say it again, and the known servers are listed as they are now.
void refresh_header_menu(GtkWidget* header);

// Shows, while the keyboard is captured, that it is and the key that gives it back (a button that
// gives it back too).
void show_keyboard_captured(GtkWidget* header, bool captured);

}  // namespace qor::app
