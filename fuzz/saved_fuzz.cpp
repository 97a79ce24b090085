// libFuzzer target: the server.json reader and writer.
//   - Any bytes as a file: parsing must not crash; white space around the value changes
//     nothing; a record read back is valid UTF-8 and survives serialize -> parse unchanged.
//   - The same bytes cut into a record: its written form has exactly the five lines, no control
//     byte but their line feeds, and reads back to the record exactly when both texts are valid
//     UTF-8 (the reader refuses anything else).

#include <fuzzer/FuzzedDataProvider.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/saved.hpp"

namespace {

using qor::app::Saved;

// A broken property names itself before the fuzzer records the input.
#define require(condition)                                                                        \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

void check_written_form(const std::string& text) {
    require(text.starts_with("{\n  \"address\": \""));
    require(text.ends_with("\n}"));
    std::size_t lines = 1;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n')
            ++lines;
        else
            require(u >= 0x20);
    }
    require(lines == 5);
}

void check_file(std::string_view bytes) {
    const std::optional<Saved> saved = qor::app::parse_saved(bytes);
    const std::string padded = " \t\r\n" + std::string(bytes) + "\n \t\r";
    require(qor::app::parse_saved(padded) == saved);
    if (!saved) return;
    require(valid_utf8(saved->address) && valid_utf8(saved->fingerprint));
    const std::string written = qor::app::serialize_saved(*saved);
    check_written_form(written);
    require(qor::app::parse_saved(written) == saved);
}

void check_record(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    Saved saved;
    saved.port = provider.ConsumeIntegral<std::uint16_t>();
    saved.address = provider.ConsumeRandomLengthString(4096);
    saved.fingerprint = provider.ConsumeRemainingBytesAsString();
    const std::string written = qor::app::serialize_saved(saved);
    check_written_form(written);
    const auto back = qor::app::parse_saved(written);
    if (valid_utf8(saved.address) && valid_utf8(saved.fingerprint))
        require(back == saved);
    else
        require(!back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_file(std::string_view(reinterpret_cast<const char*>(data), size));
    check_record(data, size);
    return 0;
}
