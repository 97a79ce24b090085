#include "relay/http/chunked_limits.hpp"

#include "relay/values/forwarding_error.hpp"

namespace qor::relay {

boost::system::error_code chunked_held_back(std::string_view held) {
    constexpr std::string_view crlf = "\r\n";
    // The parser keeps the end of the chunk before with the next line.
    if (held.starts_with(crlf)) held.remove_prefix(crlf.size());
    const auto end = held.substr(0, CHUNK_LINE_LIMIT + crlf.size()).find(crlf);
    if (end == std::string_view::npos)
        return held.size() > CHUNK_LINE_LIMIT ? ForwardingErrc::chunk_line_too_long
                                              : boost::system::error_code{};
    // A whole line that the parser still holds is the last chunk's: the trailer section follows.
    if (held.size() - end - crlf.size() > TRAILER_LIMIT) return ForwardingErrc::trailer_too_long;
    return {};
}

}  // namespace qor::relay
