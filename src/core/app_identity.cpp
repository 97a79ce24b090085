/*
 * Finds the configuration directory afresh on each call, trying the environment before the
 * password database; the result is a path only, and the directory may not exist.
 */
#include "src/core/app_identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qor::app {

using namespace qor::relay;

namespace {

// $HOME first; the password database only when HOME is unset or empty.
std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user with no entry gives a return of 0 with found left null, so both are tested. pw_dir
    // points into buf, hence the copy into a path before returning.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

Expected<std::filesystem::path, std::string> config_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr) {
        std::filesystem::path base(xdg);
        if (base.is_absolute()) return base / APP_ID;
    }
    auto home = home_dir();
    if (!home) return unexpected(std::string(CONFIG_DIR_UNKNOWN));
    return *home / ".config" / APP_ID;
}

}  // namespace qor::app
