#pragma once
// The relay's own answers: short plain texts and the 502 page.

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/http/own_response.hpp"
#include "relay/values/connect_error.hpp"

namespace qor::relay {

// Three placeholders, filled in order: title, message, settings link.
extern const std::string_view PAGE_TEMPLATE;

inline constexpr std::string_view HOST_REFUSED_TEXT = "Hôte refusé par le relais Qor.";
inline constexpr std::string_view SETTINGS_TEXT = "Retour aux réglages…";
inline constexpr std::string_view INVALID_REQUEST_TEXT = "Requête invalide.";
// A request without the relay's secret: from anything but the application's own windows.
inline constexpr std::string_view OWN_WINDOWS_ONLY_TEXT =
    "Relais Qor réservé aux fenêtres de l'application.";
// The settings path asked for by a page that is not the relay's own.
inline constexpr std::string_view FOREIGN_REQUEST_TEXT = "Requête refusée par le relais Qor.";

// The 502 page for a failed connection to the server.
OwnResponse error_page(const ConnectError& error);

// Whether `body` is the 502 page of an unreachable server (not that of a changed certificate).
bool is_unreachable_page(std::string_view body);

// &, <, > and " replaced by their entities, in that order.
std::string escape_html(std::string_view text);

}  // namespace qor::relay
