#pragma once
// The one way this code writes a JSON string by hand (the saved record, scripts run in a page).

#include <string>
#include <string_view>

namespace qor::app {

// A JSON string literal: only what JSON requires is escaped; \u00xx in lower case; UTF-8 kept as
// is.
std::string json_quote(std::string_view text);

}  // namespace qor::app
