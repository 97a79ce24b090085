#pragma once
// Who the application is, and where it keeps its one file.

#include <filesystem>
#include <string>
#include <string_view>

#include "relay/values/expected.hpp"

namespace qor::app {

// Reverse-domain identifier: names the configuration directory and the desktop entry.
inline constexpr std::string_view APP_ID = "fr.qor.app";
inline constexpr std::string_view PRODUCT_NAME = "qor-app";
inline constexpr std::string_view VERSION = "0.13.0";
inline constexpr std::string_view DESCRIPTION = "Application Qor : bastion d'accès SSH, VNC et RDP";

inline constexpr std::string_view CONFIG_DIR_UNKNOWN = "répertoire de configuration introuvable";

// XDG_CONFIG_HOME when it is absolute, else $HOME/.config, joined with APP_ID. Not created here.
relay::Expected<std::filesystem::path, std::string> config_dir();

}  // namespace qor::app
