/*
 * Builds a PNG byte by byte without a compression library: png_of_size fits in as many pixel rows
 * as the size allows, wraps them in stored zlib blocks and fills the remainder with a padding
 * chunk. The size sums made up front must match the bytes that zlib_stored and chunk write later,
 * because the number of rows and the padding both depend on them.
 */
#include <array>
#include <stdexcept>
#include <string_view>

#include "png_file.hpp"

namespace qor::page_load {

namespace {

constexpr std::size_t WIDTH = 32;
constexpr std::size_t ROW = 1 + 3 * WIDTH;  // filter byte, then RGB
constexpr std::size_t STORED_BLOCK_MAX = 65535;

// Table-driven CRC-32 in the bit-reversed form PNG uses. The table is built once, on the first
// call.
std::uint32_t crc32(std::string_view bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::string_view bytes) {
    std::uint32_t a = 1, b = 0;
    for (unsigned char x : bytes) {
        a = (a + x) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void put32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// The checksum covers the type and the data but not the length, hence the separate body.
void chunk(std::string& out, std::string_view type, std::string_view data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    out += body;
    put32(out, crc32(body));
}

// Must agree with zlib_stored: 2 header bytes, 5 per block, the data, a 4-byte checksum. One row
// of 97 bytes gives 2 + 5 + 97 + 4 = 108.
std::size_t zlib_size(std::size_t raw) {
    const std::size_t blocks = raw == 0 ? 1 : (raw + STORED_BLOCK_MAX - 1) / STORED_BLOCK_MAX;
    return 2 + 5 * blocks + raw + 4;
}

std::string zlib_stored(std::string_view raw) {
    std::string out("\x78\x01", 2);
    std::size_t pos = 0;
    // The test comes last so that empty input still yields one block, marked final.
    do {
        const std::size_t n = std::min(STORED_BLOCK_MAX, raw.size() - pos);
        const bool last = pos + n == raw.size();
        out += static_cast<char>(last ? 1 : 0);
        // The length and its complement go low byte first, unlike put32.
        out += static_cast<char>(n & 0xFF);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xFF);
        out += static_cast<char>((~n >> 8) & 0xFF);
        out += raw.substr(pos, n);
        pos += n;
    } while (pos < raw.size());
    put32(out, adler32(raw));
    return out;
}

}  // namespace

std::string png_of_size(std::size_t size, std::uint32_t seed) {
    if (size < MIN_PNG_SIZE) throw std::invalid_argument("png_of_size: too small");
    // signature, IHDR, IDAT framing, the padding chunk's framing, IEND
    constexpr std::size_t framing = 8 + (12 + 13) + 12 + 12 + 12;
    // A first guess that counts a single block header; the loop then drops rows if further headers
    // overflow the size. For 256 bytes: (256 - 69 - 11) / 97 = 1 row.
    std::size_t rows = (size - framing - zlib_size(0)) / ROW;
    while (rows > 1 && framing + zlib_size(rows * ROW) > size) --rows;

    std::string raw;
    raw.reserve(rows * ROW);
    // The 1 gives seed 0 a non-zero start; from zero the shifts below would yield only zeros.
    std::uint32_t noise = seed * 2654435761u + 1;
    for (std::size_t y = 0; y < rows; ++y) {
        raw += '\0';
        for (std::size_t x = 0; x < WIDTH; ++x) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            // A soft two-colour gradient with some grain, like a small icon or photo thumbnail.
            const auto grain = static_cast<int>(noise & 0x1F);
            raw += static_cast<char>((seed * 37 + x * 6 + grain) & 0xFF);
            raw += static_cast<char>((seed * 91 + y * 4 + grain) & 0xFF);
            raw += static_cast<char>((0xA0 + (x + y) * 2 + grain) & 0xFF);
        }
    }

    std::string header;
    put32(header, WIDTH);
    put32(header, static_cast<std::uint32_t>(rows));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace

    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib_stored(raw));
    // A private ancillary chunk that decoders skip brings the file to its exact size.
    const std::size_t pad = size - png.size() - 12 - 12;
    // For a 256-byte file 153 bytes are written before this, so the padding is 256 - 153 - 24 =
    // 79.
    chunk(png, "qoRp", std::string(pad, '\0'));
    chunk(png, "IEND", {});
    return png;
}

}  // namespace qor::page_load
