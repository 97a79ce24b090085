/*
 * Keeps the list of known servers in a JSON file, turning it into KnownServer records and back.
 * Reading is lenient: load_known parses the file, skips entries it cannot use and merges in the
 * server saved in server.json, so a missing or unreadable list still yields that one. A change
 * locks list_change, loads, edits one record and writes the whole list again; plain reads take no
 * lock. Since a write starts from the merged list, it carries the saved server into the file too,
 * unless that is the one being forgotten. Addresses are compared as exact text, login sites in the
 * form login_site_text gives them.
 */
#include "src/core/known_servers.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "relay/tls/fingerprint.hpp"
#include "src/core/json_quote.hpp"

namespace qor::app {

using namespace qor::relay;

namespace json = boost::json;

namespace {

// The one lock of the list's file: a change reads the list, changes it and writes it whole, and
// two of them (the main thread's and a command's task) must not lose one another's. Held for
// that file work only; nothing else is taken under it.
std::mutex list_change;

// YYYY-MM-DDTHH:MM:SSZ, digits where digits go.
bool utc_time_form(std::string_view text) {
    // Each 0 stands for a digit, the other characters for themselves. Only the form is checked,
    // not the ranges: a month of 99 passes.
    static constexpr std::string_view SHAPE = "0000-00-00T00:00:00Z";
    if (text.size() != SHAPE.size()) return false;
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (SHAPE[i] == '0' ? !digit : text[i] != SHAPE[i]) return false;
    }
    return true;
}

// Empty means not known, whether the member is missing, no string or in another form. write_record
// leaves empty dates out, so a malformed one is gone after the next write.
std::string date_of(const json::object& object, std::string_view name) {
    const json::value* value = object.if_contains(name);
    if (!value || !value->is_string()) return {};
    std::string text(value->get_string());
    return utc_time_form(text) ? text : std::string();
}

// The pointer leads into the object and is good only as long as the object lives unchanged; null
// covers both a missing member and one of another type.
const json::string* string_of(const json::object& object, std::string_view name) {
    const json::value* value = object.if_contains(name);
    return value && value->is_string() ? &value->get_string() : nullptr;
}

// 0 stands for no known port, and is what anything but an integer from 0 to 65535 becomes: 70000,
// -1, "8080" and 8080.0 all give 0.
std::uint16_t port_of(const json::object& object) {
    const json::value* value = object.if_contains("port");
    if (!value) return 0;
    if (value->is_int64() && value->get_int64() >= 0 && value->get_int64() <= 65535)
        return static_cast<std::uint16_t>(value->get_int64());
    if (value->is_uint64() && value->get_uint64() <= 65535)
        return static_cast<std::uint16_t>(value->get_uint64());
    return 0;
}

// An entry needs both fingerprints to be kept, while a bad date only leaves its date empty. The
// file's order is preserved, and note_connection appends, so the newest change is last.
std::vector<PinChange> history_of(const json::object& object) {
    std::vector<PinChange> history;
    const json::value* value = object.if_contains("pin_history");
    if (!value || !value->is_array()) return history;
    for (const json::value& entry : value->get_array()) {
        if (!entry.is_object()) continue;
        const json::string* old_fp = string_of(entry.get_object(), "old");
        const json::string* new_fp = string_of(entry.get_object(), "new");
        if (!old_fp || !new_fp) continue;
        history.push_back(
            {std::string(*old_fp), std::string(*new_fp), date_of(entry.get_object(), "date")});
    }
    return history;
}

std::vector<std::string> login_sites_of(const json::object& object) {
    std::vector<std::string> sites;
    const json::value* value = object.if_contains("login_origins");
    if (!value || !value->is_array()) return sites;
    for (const json::value& entry : value->get_array()) {
        if (!entry.is_string()) continue;
        const auto site = parse_login_site(entry.get_string());
        if (!site) continue;
        // Duplicates are looked for after rewriting, so two spellings of one site count once, and
        // add_login_site and remove_login_site can compare plain strings with what is stored here.
        std::string text = login_site_text(*site);
        if (std::find(sites.begin(), sites.end(), text) == sites.end())
            sites.push_back(std::move(text));
    }
    return sites;
}

// The members record_of reads itself. One that is read and written by name but not listed here
// would also land in `other`, and write_record would write it twice.
constexpr std::string_view KNOWN_MEMBERS[] = {
    "address", "fingerprint", "first_trusted", "last_used", "port", "pin_history", "login_origins"};

// Only a non-empty address and a fingerprint string are required; the other members fall back to
// empty or 0. Members outside KNOWN_MEMBERS are carried along in `other`, so that rewriting the
// list does not lose them.
std::optional<KnownServer> record_of(const json::value& entry) {
    if (!entry.is_object()) return std::nullopt;
    const json::object& object = entry.get_object();
    const json::string* address = string_of(object, "address");
    const json::string* fingerprint = string_of(object, "fingerprint");
    if (!address || address->empty() || !fingerprint) return std::nullopt;
    KnownServer server{std::string(*address),
                       std::string(*fingerprint),
                       date_of(object, "first_trusted"),
                       date_of(object, "last_used"),
                       port_of(object),
                       history_of(object),
                       {},
                       login_sites_of(object)};
    for (const auto& member : object) {
        const std::string_view key = member.key();
        if (std::find(std::begin(KNOWN_MEMBERS), std::end(KNOWN_MEMBERS), key) ==
            std::end(KNOWN_MEMBERS))
            server.other.emplace(key, member.value());
    }
    return server;
}

void indent(std::string& out, int depth) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Any value, laid out as the rest of the file: a member of a later version comes back readable.
void write_value(std::string& out, const json::value& value, int depth) {
    // The caller has already placed the start of the value, so depth indents only what follows:
    // members one level deeper, the closing bracket at depth itself. Empty containers go to the
    // last branch and stay on one line.
    if (value.is_string()) {
        out += json_quote(value.get_string());
    } else if (value.is_object() && !value.get_object().empty()) {
        out += "{";
        bool first = true;
        for (const auto& member : value.get_object()) {
            out += first ? "\n" : ",\n";
            first = false;
            indent(out, depth + 1);
            out += json_quote(member.key()) + ": ";
            write_value(out, member.value(), depth + 1);
        }
        out += "\n";
        indent(out, depth);
        out += "}";
    } else if (value.is_array() && !value.get_array().empty()) {
        out += "[";
        bool first = true;
        for (const json::value& element : value.get_array()) {
            out += first ? "\n" : ",\n";
            first = false;
            indent(out, depth + 1);
            write_value(out, element, depth + 1);
        }
        out += "\n";
        indent(out, depth);
        out += "]";
    } else {
        // Numbers, true, false, null, {} and [].
        out += json::serialize(value);
    }
}

// value_text must be finished JSON, already laid out for this depth. The caller keeps one `first`
// per object, so the commas stay right whichever optional members are left out.
void write_member(std::string& out, bool& first, int depth, std::string_view name,
                  const std::string& value_text) {
    out += first ? "\n" : ",\n";
    first = false;
    indent(out, depth);
    out += json_quote(name) + ": " + value_text;
}

void write_record(std::string& out, const KnownServer& server, int depth) {
    out += "{";
    bool first = true;
    write_member(out, first, depth + 1, "address", json_quote(server.address));
    write_member(out, first, depth + 1, "fingerprint", json_quote(server.fingerprint));
    if (!server.first_trusted.empty())
        write_member(out, first, depth + 1, "first_trusted", json_quote(server.first_trusted));
    if (!server.last_used.empty())
        write_member(out, first, depth + 1, "last_used", json_quote(server.last_used));
    write_member(out, first, depth + 1, "port", std::to_string(server.port));
    // Built apart because write_member takes a finished value. For a record at depth 2,
    // "pin_history" is indented by 6 spaces, each entry's braces by 8 and the entry's members by
    // 10.
    std::string history = "[";
    for (std::size_t i = 0; i < server.pin_history.size(); ++i) {
        const PinChange& change = server.pin_history[i];
        history += i == 0 ? "\n" : ",\n";
        indent(history, depth + 2);
        history += "{";
        bool entry_first = true;
        write_member(history, entry_first, depth + 3, "old", json_quote(change.old_fingerprint));
        write_member(history, entry_first, depth + 3, "new", json_quote(change.new_fingerprint));
        if (!change.date.empty())
            write_member(history, entry_first, depth + 3, "date", json_quote(change.date));
        history += "\n";
        indent(history, depth + 2);
        history += "}";
    }
    // With no entries the bracket closes at once, giving [] on the line of the member's name.
    if (!server.pin_history.empty()) {
        history += "\n";
        indent(history, depth + 1);
    }
    history += "]";
    write_member(out, first, depth + 1, "pin_history", history);
    if (!server.login_origins.empty()) {
        std::string sites = "[";
        for (std::size_t i = 0; i < server.login_origins.size(); ++i) {
            sites += i == 0 ? "\n" : ",\n";
            indent(sites, depth + 2);
            sites += json_quote(server.login_origins[i]);
        }
        sites += "\n";
        indent(sites, depth + 1);
        write_member(out, first, depth + 1, "login_origins", sites + "]");
    }
    for (const auto& member : server.other) {
        std::string text;
        write_value(text, member.value(), depth + 1);
        write_member(out, first, depth + 1, member.key(), text);
    }
    out += "\n";
    indent(out, depth);
    out += "}";
}

// Gives end() when the address is not listed. Inserting or erasing a record invalidates the
// iterator, so callers use it before changing the vector.
std::vector<KnownServer>::iterator find_server(std::vector<KnownServer>& servers,
                                               const std::string& address) {
    return std::find_if(servers.begin(), servers.end(),
                        [&](const KnownServer& s) { return s.address == address; });
}

}  // namespace

std::string utc_time_text(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The text takes 20 characters and a terminator for a four-digit year. Its fields have a fixed
    // width, largest unit first, which is what lets order_known compare dates as strings.
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, size);
}

std::string serialize_known(const std::vector<KnownServer>& servers) {
    std::string out = "{\n  \"version\": " + std::to_string(KNOWN_FILE_VERSION) + ",\n";
    out += "  \"servers\": [";
    for (std::size_t i = 0; i < servers.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        indent(out, 2);
        write_record(out, servers[i], 2);
    }
    if (!servers.empty()) out += "\n  ";
    out += "]\n}";
    return out;
}

std::optional<std::vector<KnownServer>> parse_known(std::string_view bytes) {
    json::error_code ec;
    const json::value top = json::parse(bytes, ec);
    // Nothing is returned when the file as a whole cannot be used: broken JSON, another version or
    // no list. A faulty entry inside a good list is merely skipped.
    if (ec || !top.is_object()) return std::nullopt;
    const json::value* version = top.get_object().if_contains("version");
    if (!version || !version->is_int64() || version->get_int64() != KNOWN_FILE_VERSION)
        return std::nullopt;
    const json::value* list = top.get_object().if_contains("servers");
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<KnownServer> servers;
    for (const json::value& entry : list->get_array()) {
        auto server = record_of(entry);
        // The first record of an address wins and later ones are dropped, so find_server has at
        // most one match in a parsed list.
        if (!server || find_server(servers, server->address) != servers.end()) continue;
        servers.push_back(std::move(*server));
    }
    return servers;
}

std::vector<KnownServer> with_saved(std::vector<KnownServer> servers,
                                    const std::optional<Saved>& saved) {
    // server.json has the last word on the fingerprint, and on the port unless it has none: a
    // listed port 40001 stays when the saved one is 0, and becomes 40002 when that is saved. Dates
    // and history are left alone here; a server added from server.json has neither.
    if (!saved || saved->address.empty()) return servers;
    auto it = find_server(servers, saved->address);
    if (it == servers.end()) {
        servers.insert(
            servers.begin(),
            KnownServer{saved->address, saved->fingerprint, {}, {}, saved->port, {}, {}});
        return servers;
    }
    it->fingerprint = saved->fingerprint;
    if (saved->port != 0) it->port = saved->port;
    return servers;
}

void order_known(std::vector<KnownServer>& servers, const std::string* first) {
    std::stable_sort(servers.begin(), servers.end(),
                     [first](const KnownServer& a, const KnownServer& b) {
                         // Two records that both match `first`, or both do not, fall through to
                         // the next keys, which keeps this a valid ordering for the sort. With
                         // `first` naming B, A used in 2024 and C never dated, the order is B, A,
                         // C.
                         const bool a_first = first && a.address == *first;
                         const bool b_first = first && b.address == *first;
                         if (a_first != b_first) return a_first;
                         // The written form sorts as the time it says; an unknown one last.
                         if (a.last_used != b.last_used) return a.last_used > b.last_used;
                         return a.address < b.address;
                     });
}

// Takes no lock itself: the functions that go on to write call it with list_change held, and
// locking that mutex again on the same thread is not allowed.
std::vector<KnownServer> load_known(const ConfigDirFn& config_dir) {
    std::vector<KnownServer> servers;
    if (auto bytes = read_config_file(config_dir, KNOWN_FILE_NAME, KNOWN_MAX_BYTES))
        if (auto parsed = parse_known(*bytes)) servers = std::move(*parsed);
    return with_saved(std::move(servers), load_saved(config_dir));
}

Expected<void, std::string> note_connection(const ConfigDirFn& config_dir,
                                            const std::string& address,
                                            const std::string& fingerprint, std::uint16_t port,
                                            const std::string& now) {
    std::lock_guard lock(list_change);
    std::vector<KnownServer> servers = load_known(config_dir);
    auto it = find_server(servers, address);
    if (it == servers.end()) {
        servers.push_back(KnownServer{address, fingerprint, now, now, port, {}, {}});
    } else {
        // The old pin is the one server.json holds when it names this server, since load_known
        // merged it in; writing server.json first would make both sides equal and lose the change.
        // The entry is pushed before the fingerprint is overwritten below. A mere difference in
        // spelling that normalizes away adds no history, and first_trusted stays as it was.
        if (normalize_fingerprint(it->fingerprint) != normalize_fingerprint(fingerprint))
            it->pin_history.push_back({it->fingerprint, fingerprint, now});
        it->fingerprint = fingerprint;
        it->last_used = now;
        it->port = port;
    }
    return write_config_file(config_dir, KNOWN_FILE_NAME, serialize_known(servers));
}

// An address that is not listed is a success without a write. While server.json still names the
// server, load_known brings it back, so forgetting it for good also takes the removal of that
// file.
Expected<void, std::string> forget_known(const ConfigDirFn& config_dir,
                                         const std::string& address) {
    std::lock_guard lock(list_change);
    std::vector<KnownServer> servers = load_known(config_dir);
    auto it = find_server(servers, address);
    if (it == servers.end()) return {};
    servers.erase(it);
    return write_config_file(config_dir, KNOWN_FILE_NAME, serialize_known(servers));
}

namespace {

// Changes the server's login sites with `change`, which says whether it changed them; the list is
// written then only.
template <class Change>
Expected<void, std::string> change_login_sites(const ConfigDirFn& config_dir,
                                               const std::string& address, Change change) {
    std::lock_guard lock(list_change);
    std::vector<KnownServer> servers = load_known(config_dir);
    auto it = find_server(servers, address);
    if (it == servers.end()) return unexpected(std::string(SERVER_NOT_KNOWN) + address);
    // `change` runs with list_change held, so it must not call a function that locks it again.
    // Returning false ends in success with the file untouched.
    if (!change(it->login_origins)) return {};
    return write_config_file(config_dir, KNOWN_FILE_NAME, serialize_known(servers));
}

}  // namespace

Expected<void, std::string> add_login_site(const ConfigDirFn& config_dir,
                                           const std::string& address, std::string_view site) {
    // Parsed before the lock is taken, so an invalid site fails without reading the list. A site
    // already present returns false from the lambda: adding it twice succeeds and writes once.
    const auto parsed = parse_login_site(site);
    if (!parsed) return unexpected(std::string(ADDRESS_INVALID));
    return change_login_sites(config_dir, address, [&](std::vector<std::string>& sites) {
        std::string text = login_site_text(*parsed);
        if (std::find(sites.begin(), sites.end(), text) != sites.end()) return false;
        sites.push_back(std::move(text));
        return true;
    });
}

Expected<void, std::string> remove_login_site(const ConfigDirFn& config_dir,
                                              const std::string& address, std::string_view site) {
    const auto parsed = parse_login_site(site);
    if (!parsed) return unexpected(std::string(ADDRESS_INVALID));
    return change_login_sites(config_dir, address, [&](std::vector<std::string>& sites) {
        // The site is rewritten as the stored ones are, so another spelling of it is found too.
        // One that is not listed counts as removed.
        const auto it = std::find(sites.begin(), sites.end(), login_site_text(*parsed));
        if (it == sites.end()) return false;
        sites.erase(it);
        return true;
    });
}

// A snapshot of the list at the time of the call. An unknown server and one without login sites
// both give an empty result, so callers cannot tell them apart here.
std::vector<LoginSite> login_sites_of_server(const ConfigDirFn& config_dir,
                                             const std::string& address) {
    std::vector<LoginSite> sites;
    std::vector<KnownServer> servers = load_known(config_dir);
    auto it = find_server(servers, address);
    if (it == servers.end()) return sites;
    for (const std::string& text : it->login_origins)
        if (auto site = parse_login_site(text)) sites.push_back(*site);
    return sites;
}

}  // namespace qor::app
