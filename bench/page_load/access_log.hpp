#pragma once
// The upstream's access log as the witness that every load fetched everything: no cache of any
// kind answered for a subresource if the upstream served each URL of each load in full.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "relay/values/expected.hpp"

namespace qor::page_load {

using relay::Expected;
using relay::unexpected;

struct ExpectedRequest {
    std::string uri;  // path and query, as the log writes $request_uri
    std::size_t bytes;
};

struct LogCheck {
    std::size_t requests = 0;  // lines for the expected URIs
    std::size_t repeated = 0;  // of which beyond the first for their URI (retries)
};

// Where the log ends now; lines after it are this run's.
std::uintmax_t log_end(const std::filesystem::path& log);

// Waits up to `timeout` for the log (which the upstream flushes every second) to show each
// expected URI answered 200 with its full size after `from`. The error names the first URI
// missing or served differently.
Expected<LogCheck, std::string> check_access_log(const std::filesystem::path& log,
                                                 std::uintmax_t from,
                                                 const std::vector<ExpectedRequest>& expected,
                                                 std::chrono::seconds timeout);

}  // namespace qor::page_load
