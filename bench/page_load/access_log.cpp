#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "access_log.hpp"

namespace qor::page_load {

namespace {

struct Served {
    std::string status;
    std::size_t bytes;
};

// The upstream's format begins "$request_uri $status $body_bytes_sent ".
std::unordered_map<std::string, std::vector<Served>> read_log(const std::filesystem::path& log,
                                                              std::uintmax_t from) {
    std::unordered_map<std::string, std::vector<Served>> served;
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string uri, status;
        std::size_t bytes = 0;
        // A line without three readable fields is skipped rather than reported.
        if (fields >> uri >> status >> bytes) served[uri].push_back({status, bytes});
    }
    return served;
}

}  // namespace

std::uintmax_t log_end(const std::filesystem::path& log) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log, ec);
    // A log that does not exist yet counts as empty, so reading starts at its first byte.
    return ec ? 0 : size;
}

Expected<LogCheck, std::string> check_access_log(const std::filesystem::path& log,
                                                 std::uintmax_t from,
                                                 const std::vector<ExpectedRequest>& expected,
                                                 std::chrono::seconds timeout) {
    if (std::ifstream probe(log); !probe) return unexpected(log.string() + ": cannot be read");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto served = read_log(log, from);
        LogCheck check;
        std::string problem;
        for (const auto& want : expected) {
            const auto found = served.find(want.uri);
            if (found == served.end()) {
                problem = want.uri + " never reached the upstream";
                break;
            }
            for (const auto& s : found->second) {
                if (s.status != "200" || s.bytes != want.bytes) {
                    // Not final yet: the caller sees this only if it persists at the deadline.
                    problem = want.uri + " served with status " + s.status + " and " +
                              std::to_string(s.bytes) + " of " + std::to_string(want.bytes) +
                              " bytes";
                }
            }
            if (!problem.empty()) break;
            check.requests += found->second.size();
            // Three lines for one URI add 3 to requests and 2 here; a found entry has at least one
            // line.
            check.repeated += found->second.size() - 1;
        }
        if (problem.empty()) return check;
        // Tested after a pass, so even a zero timeout gets one look.
        if (std::chrono::steady_clock::now() >= deadline)
            return unexpected("upstream access log: " + problem);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

}  // namespace qor::page_load
