#pragma once
// Bounds on what the parser of a chunked body holds back until it is whole: a chunk's line (its
// size and extensions), and the last chunk's line with the trailer section. Beast's parser has no
// bound of its own there, so a peer could make the relay hold a line or a trailer of any length.

#include <cstddef>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "relay/http/http_rules.hpp"

namespace qor::relay {

// A chunk's line: its size in hexadecimal and its extensions, which the relay does not pass on.
inline constexpr std::size_t CHUNK_LINE_LIMIT = 4096;
// The trailer section after the last chunk's line, as large as a head may be.
inline constexpr std::size_t TRAILER_LIMIT = REQUEST_HEAD_LIMIT;

// `held`: the bytes a chunked body's parser left unconsumed while it asked for more, which begin
// with a chunk's line (after the line end of the chunk before it). ForwardingErrc's
// chunk_line_too_long or trailer_too_long when they hold more than their bound; no error otherwise.
boost::system::error_code chunked_held_back(std::string_view held);

}  // namespace qor::relay
