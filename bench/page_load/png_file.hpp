#pragma once
// A PNG of an exact size in bytes: the page's images are generated, and their sizes are part of
// what the benchmark moves, so the encoder stores the pixels uncompressed and pads the rest.

#include <cstdint>
#include <string>

namespace qor::page_load {

// An RGB image 32 pixels wide of `size` bytes exactly (size >= MIN_PNG_SIZE); `seed` picks the
// pattern. The same arguments always give the same bytes.
std::string png_of_size(std::size_t size, std::uint32_t seed);

inline constexpr std::size_t MIN_PNG_SIZE = 256;

}  // namespace qor::page_load
