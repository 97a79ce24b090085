#pragma once
// Who the application is, and where it keeps its configuration (server.json, servers.json).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "relay/values/expected.hpp"

namespace qor::app {

// Reverse-domain identifier: names the configuration directory and the desktop entry.
inline constexpr std::string_view APP_ID = "fr.qor.app";

inline constexpr std::string_view CONFIG_DIR_UNKNOWN = "répertoire de configuration introuvable";

// XDG_CONFIG_HOME when it is absolute, else $HOME/.config, joined with APP_ID. Not created here.
relay::Expected<std::filesystem::path, std::string> config_dir();

// Where the configuration directory is (not yet created), or an error text: config_dir for the
// application, another directory for its tests.
using ConfigDirFn = std::function<relay::Expected<std::filesystem::path, std::string>()>;

}  // namespace qor::app
