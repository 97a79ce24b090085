#pragma once
// The bastion-like page: forty generated subresources (scripts, style sheets, images of 1 to
// 50 KiB) written under the upstream's document root, and the page that uses them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "relay/values/expected.hpp"

namespace qor::page_load {

using relay::Expected;
using relay::unexpected;

enum class Kind { script, style, image };

struct Resource {
    std::string path;  // relative to the page's folder, e.g. "js/app-01.js"
    Kind kind;
    std::size_t size;
};

struct Page {
    std::vector<Resource> resources;
    std::size_t count(Kind kind) const;
    std::size_t bytes() const;
};

// The same forty resources on every run and every machine.
Page bastion_page();

// Writes every resource into `folder` (created if missing). The error is a readable text.
Expected<void, std::string> write_resources(const Page& page, const std::filesystem::path& folder);

// The page's HTML. Every subresource URL carries "?token" when token is not empty, so that no
// cache of any kind can answer for a load, and the upstream's access log tells loads apart.
std::string page_html(const Page& page, const std::string& token);

// Writes text to folder/name; the error is a readable text.
Expected<void, std::string> write_file(const std::filesystem::path& file, const std::string& text);

}  // namespace qor::page_load
