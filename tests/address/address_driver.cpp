// Reads typed addresses from standard input, one per line, and prints what ServerAddress::parse
// makes of each as one JSON object per line: {"host":...,"port":...} or {"error":...}.
// With --json-lines every input line is a JSON string literal, so inputs may hold line feeds.

#include <cstring>
#include <iostream>
#include <string>

#include <boost/json.hpp>

#include "relay/values/server_address.hpp"

namespace json = boost::json;

namespace {

json::object describe(std::string_view input) {
    json::object out;
    auto parsed = qor::relay::ServerAddress::parse(input);
    if (parsed) {
        out["host"] = parsed->host;
        out["port"] = parsed->port;
    } else {
        out["error"] = parsed.error();
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool json_lines = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json-lines") == 0) {
            json_lines = true;
        } else {
            std::cerr << "usage: address_driver [--json-lines]\n";
            return 2;
        }
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        json::object out;
        if (json_lines) {
            boost::system::error_code ec;
            json::value v = json::parse(line, ec);
            if (ec || !v.is_string()) {
                out["error"] = "ligne JSON invalide";
            } else {
                const json::string& s = v.get_string();
                out = describe(std::string_view(s.data(), s.size()));
            }
        } else {
            out = describe(line);
        }
        std::cout << json::serialize(out) << std::endl;
    }
    return 0;
}
