#pragma once
// The servers the user has trusted, each with its own pin, kept in servers.json beside
// server.json in the configuration directory. server.json still names the one server that the
// settings page reconnects to at start; it is one of these.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "relay/values/expected.hpp"
#include "relay/values/login_sites.hpp"
#include "src/core/saved.hpp"

namespace qor::app {

// An accepted change of a server's certificate.
struct PinChange {
    std::string old_fingerprint;
    std::string new_fingerprint;
    std::string date;  // UTC, as utc_time_text writes it; empty when not known

    friend bool operator==(const PinChange&, const PinChange&) = default;
};

struct KnownServer {
    std::string address;                 // canonical address (ServerAddress::url): the key
    std::string fingerprint;             // the pin, as the user confirmed it, not normalised
    std::string first_trusted;           // UTC, as utc_time_text writes it; empty when not known
    std::string last_used;               // likewise: the last connection that was ready
    std::uint16_t port = 0;              // the relay's loopback port the last time; 0: none known
    std::vector<PinChange> pin_history;  // oldest first
    // Members this version does not know (a later one's), written back as they were read.
    boost::json::object other;
    // The https origins the user accepted for the server's login, as login_site_text writes them,
    // in the order they were accepted; written before `other`.
    std::vector<std::string> login_origins{};

    friend bool operator==(const KnownServer&, const KnownServer&) = default;
};

inline constexpr std::string_view KNOWN_FILE_NAME = "servers.json";
// The format's version; a file of another version is not read (nor kept: it is replaced whole at
// the next change). Members may be added without a new version: they are kept by `other`.
inline constexpr std::int64_t KNOWN_FILE_VERSION = 1;
// Room for hundreds of servers, each with a long history.
inline constexpr std::size_t KNOWN_MAX_BYTES = 1024 * 1024;

// "2025-03-12T14:05:09Z".
std::string utc_time_text(std::chrono::system_clock::time_point time);

// The written form: {"version": 1, "servers": [...]}, two-space indent, LF between lines, no LF
// at the end; a record's members in the order of KnownServer but for the login origins, which come
// before the unknown members; unknown dates and an empty list of login origins left out.
std::string serialize_known(const std::vector<KnownServer>& servers);
// Nothing for a file that is not strict JSON, not an object, of another version or without its
// list. Within the list, forgiving: an entry without a string address and fingerprint, or with
// the address of an earlier one, is left out; a date, port or history entry of the wrong form
// reads as not known (the entry without its old or new fingerprint is left out), and a login site
// that is not an https origin, or one listed before, is left out.
std::optional<std::vector<KnownServer>> parse_known(std::string_view bytes);

// The list with server.json's record in it: that server's pin (and its port, when server.json
// knows one) as server.json has them, since the reconnection at start uses them; the record is
// added first when the list lacks it (a list that is missing or broken: the first start of this
// version).
std::vector<KnownServer> with_saved(std::vector<KnownServer> servers,
                                    const std::optional<Saved>& saved);

// The order of the settings page: the server reconnected to at start (`first`, may be null),
// then by last use, the most recent first, those never known to be used last; then by address.
void order_known(std::vector<KnownServer>& servers, const std::string* first);

// servers.json as read (nothing when it is missing or broken) with server.json's record
// (with_saved), in the file's order. Never fails.
std::vector<KnownServer> load_known(const ConfigDirFn& config_dir);

// After a connection that is ready: the server's record gets its last use and port at `now`, and
// is made when it is new (first trusted then); a pin other than the record's (compared in its
// normalised form) replaces it and the change goes into this server's history. The list is
// written whole (write_config_file). Any thread; two changes of the list never interleave.
relay::Expected<void, std::string> note_connection(const ConfigDirFn& config_dir,
                                                   const std::string& address,
                                                   const std::string& fingerprint,
                                                   std::uint16_t port, const std::string& now);

// The server's record goes (its pin, history, port and login sites). A list without it is not
// written.
relay::Expected<void, std::string> forget_known(const ConfigDirFn& config_dir,
                                                const std::string& address);

// Shown on a server whose record has gone meanwhile.
inline constexpr std::string_view SERVER_NOT_KNOWN = "serveur inconnu : ";

// The known server's login sites gain `site` (an https origin, written again in its canonical
// form) at the end, unless it has it: the list is written whole. The error text of the write, or
// SERVER_NOT_KNOWN and the address for a server the list lacks; ADDRESS_INVALID for a site that is
// no https origin. Any thread.
relay::Expected<void, std::string> add_login_site(const ConfigDirFn& config_dir,
                                                  const std::string& address,
                                                  std::string_view site);
// The site leaves the server's login sites (compared as origins); a list that did not have it is
// not written.
relay::Expected<void, std::string> remove_login_site(const ConfigDirFn& config_dir,
                                                     const std::string& address,
                                                     std::string_view site);

// The known server's login sites, none for a server the list lacks.
std::vector<relay::LoginSite> login_sites_of_server(const ConfigDirFn& config_dir,
                                                    const std::string& address);

}  // namespace qor::app
