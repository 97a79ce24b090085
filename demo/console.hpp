#pragma once
// The demo console's command interpreter: one line in, the text to show back.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qor::demo {

struct ConsoleReply {
    std::string text;    // shown in the terminal; empty shows nothing
    bool close = false;  // end the session after sending the text
};

struct ConsoleContext {
    std::string user;
    std::chrono::system_clock::time_point started;  // when the server started
};

std::string console_banner(const ConsoleContext& context);
ConsoleReply interpret(std::string_view line, const ConsoleContext& context);

// "lundi 14 décembre 2026, 06:41:57 UTC"
std::string french_date(std::chrono::system_clock::time_point when);

}  // namespace qor::demo
