#pragma once
// The one saved server, kept in server.json in the configuration directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "relay/values/error_text.hpp"
#include "relay/values/expected.hpp"
#include "src/core/app_identity.hpp"

namespace qor::app {

struct Saved {
    std::string address;      // canonical address (ServerAddress::url)
    std::string fingerprint;  // as the user confirmed it, not normalised
    std::uint16_t port = 0;   // relay's loopback port when saved; 0: none known

    friend bool operator==(const Saved&, const Saved&) = default;
};

inline constexpr std::string_view SAVED_FILE_NAME = "server.json";
// A record is a few hundred bytes; a larger file is not one.
inline constexpr std::size_t SAVED_MAX_BYTES = 64 * 1024;

// The written form: two-space indent, LF between lines, no LF at the end.
std::string serialize_saved(const Saved& saved);
// Strict JSON; an object with address, fingerprint and optional port, or a 2/3-element array.
// Anything else (including invalid UTF-8 and repeated known members) gives nothing.
std::optional<Saved> parse_saved(std::string_view bytes);

// Each creates the configuration directory and its parents first.
relay::Expected<std::filesystem::path, std::string> saved_file_path(const ConfigDirFn& config_dir);
// The file `name` of the configuration directory.
relay::Expected<std::filesystem::path, std::string> config_file_path(const ConfigDirFn& config_dir,
                                                                     std::string_view name);
// The bytes of the regular file `name` (a symbolic link to one is fine) of at most `max_bytes`;
// nothing when there is anything else at the path, or any problem reading it.
std::optional<std::string> read_config_file(const ConfigDirFn& config_dir, std::string_view name,
                                            std::size_t max_bytes);
// `bytes` written whole as `name`: to a temporary file beside it, synced, then renamed over it;
// on failure the previous file is untouched and the temporary file removed.
relay::Expected<void, std::string> write_config_file(const ConfigDirFn& config_dir,
                                                     std::string_view name, std::string_view bytes);
// Reads only a regular file (a symbolic link to one is fine) of at most SAVED_MAX_BYTES; anything
// else at the path (FIFO, device, directory, larger file) means nothing saved.
std::optional<Saved> load_saved(const ConfigDirFn& config_dir);
// Written whole to a temporary file beside server.json, synced, then renamed over it; on failure
// the previous file is untouched and the temporary file removed.
relay::Expected<void, std::string> write_saved(const ConfigDirFn& config_dir, const Saved& saved);
// A missing file counts as success.
relay::Expected<void, std::string> remove_saved(const ConfigDirFn& config_dir);

}  // namespace qor::app
