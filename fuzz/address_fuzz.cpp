// libFuzzer target: any bytes as a typed address. Parsing must not crash or read out of bounds,
// must fail only with one of its three texts, and every address it accepts must read back the
// same from its canonical form.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/values/server_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view typed(reinterpret_cast<const char*>(data), size);
    auto parsed = qor::relay::ServerAddress::parse(typed);
    if (!parsed) {
        const std::string& e = parsed.error();
        if (e != qor::relay::ADDRESS_EMPTY && e != qor::relay::ADDRESS_NOT_HTTPS &&
            e != qor::relay::ADDRESS_INVALID)
            std::abort();
        return 0;
    }
    const qor::relay::ServerAddress& address = *parsed;
    if (address.host.empty()) std::abort();
    for (char c : address.host) {
        if (static_cast<unsigned char>(c) >= 0x80) std::abort();
    }
    auto again = qor::relay::ServerAddress::parse(address.url());
    if (!again || *again != address) std::abort();
    return 0;
}
