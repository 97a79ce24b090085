/*
 * Builds a fixed set of forty generated files and the HTML page that loads them. bastion_page
 * draws paths, kinds and sizes from a seeded generator; write_resources turns that list into bytes
 * on disk, and page_html turns the same list into tags. The two share nothing but the Page, so
 * both must be given the same one. The order of its resources carries meaning: it fixes the sizes
 * drawn, the names inside the generated text and where a file lands in the HTML.
 */
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numeric>

#include "page_files.hpp"
#include "png_file.hpp"

namespace qor::page_load {

namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIN_SIZE = 1 * KIB;
constexpr std::size_t MAX_SIZE = 50 * KIB;

// splitmix64: a fixed seed, so the page is the same everywhere.
struct Random {
    // Advances by the same odd constant on each draw and wraps modulo 2^64, which unsigned
    // arithmetic defines, so the sequence depends on the seed alone.
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits over 2^53: a double holds such a value exactly, and the result lies in [0,
    // 1), never 1.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// Sizes spread evenly on a log scale, as on real pages: many small files, a few large bundles.
std::size_t log_uniform_size(Random& random) {
    // Interpolates between the logarithms, then goes back: a draw of 0.5 gives the geometric mean,
    // about 7240 bytes, where an even spread would give 26112.
    const double lo = std::log(static_cast<double>(MIN_SIZE));
    const double hi = std::log(static_cast<double>(MAX_SIZE));
    return static_cast<std::size_t>(std::exp(lo + (hi - lo) * random.unit()));
}

std::string two_digits(std::size_t n) {
    return (n < 10 ? "0" : "") + std::to_string(n);
}

constexpr std::size_t COMMENT_FRAMING = 5;  // "/*", "*/", "\n"

// Pads `text` with a comment to exactly `size` bytes; the caller left COMMENT_FRAMING free.
std::string padded(std::string text, std::size_t size) {
    text += "/*";
    // The opening mark is already counted in text.size(), so 3 stands for the closing mark and the
    // newline. A text of exactly size - 5 bytes gets no dots; a longer one would wrap this
    // unsigned subtraction to a huge count.
    text.append(size - text.size() - 3, '.');
    text += "*/\n";
    return text;
}

std::string script_text(const Resource& r, std::size_t index) {
    // Runs, and tells the page it did; then plain functions up to the size, as in a bundle.
    std::string js = "qorPage.ran.push(\"" + r.path + "\");\n";
    // Classic scripts share one global scope, so the index keeps function names apart: the
    // resource at index 9 defines m09_0, m09_1 and so on.
    const std::string prefix = "m" + two_digits(index) + "_";
    for (std::size_t k = 0;; ++k) {
        const std::string block =
            "function " + prefix + std::to_string(k) +
            "(items, limit) {\n  let total = " + std::to_string(k % 97) +
            ";\n  for (const item of items) { if (total > limit) break; total += item.length * " +
            std::to_string(k % 13 + 1) + "; }\n  return total;\n}\n";
        // The loop's sole exit. Room for the closing comment is kept before a block is added, so
        // padded can reach r.size exactly; a block that would eat into that room is left out
        // whole.
        if (js.size() + block.size() + COMMENT_FRAMING > r.size) break;
        js += block;
    }
    return padded(std::move(js), r.size);
}

std::string style_text(const Resource& r, std::size_t index) {
    std::string css = "/* " + r.path + " */\n";
    const std::string prefix = ".q" + two_digits(index) + "-";
    static const char* const colours[] = {"#1f2933", "#3e4c59", "#5fb3a1", "#e4e7eb", "#cb2431"};
    for (std::size_t k = 0;; ++k) {
        const std::string block = prefix + std::to_string(k) +
                                  " {\n  margin: " + std::to_string(k % 7) + "px " +
                                  std::to_string(k % 11) + "px;\n  color: " + colours[k % 5] +
                                  ";\n  border-radius: " + std::to_string(k % 5) + "px;\n}\n";
        if (css.size() + block.size() + COMMENT_FRAMING > r.size) break;
        css += block;
    }
    return padded(std::move(css), r.size);
}

std::string resource_text(const Resource& r, std::size_t index) {
    switch (r.kind) {
        case Kind::script:
            return script_text(r, index);
        case Kind::style:
            return style_text(r, index);
        case Kind::image:
            return png_of_size(r.size, static_cast<std::uint32_t>(index));
    }
    return {};
}

// Enough for a value between double quotes, as page_html writes them; it does not cover
// single-quoted or unquoted attributes.
std::string attribute_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::size_t Page::count(Kind kind) const {
    std::size_t n = 0;
    for (const auto& r : resources) n += r.kind == kind;
    return n;
}

std::size_t Page::bytes() const {
    // The typed zero makes the sum a size_t; a plain 0 would make accumulate add up in int.
    return std::accumulate(resources.begin(), resources.end(), std::size_t{0},
                           [](std::size_t sum, const Resource& r) { return sum + r.size; });
}

// Style sheets take indexes 0 to 7, scripts 8 to 19 and images 20 to 39. One size is drawn per
// resource in that order, so a changed count or order shifts the later sizes and also moves what
// the two fixed indexes below refer to.
Page bastion_page() {
    // A web console's mix: a dozen scripts (framework, application, terminal), a few style
    // sheets, and many small images (icons, logos, avatars).
    Random random{0x51C0FFEEull};
    Page page;
    auto add = [&](Kind kind, const std::string& stem, const char* ext, std::size_t n) {
        for (std::size_t i = 1; i <= n; ++i) {
            const char* folder = kind == Kind::script  ? "js/"
                                 : kind == Kind::style ? "css/"
                                                       : "img/";
            page.resources.push_back(
                {folder + stem + two_digits(i) + ext, kind, log_uniform_size(random)});
        }
    };
    add(Kind::style, "theme-", ".css", 8);
    add(Kind::script, "app-", ".js", 12);
    add(Kind::image, "icon-", ".png", 20);
    // The two ends of the range are on every page.
    page.resources[8].size = MAX_SIZE;   // the largest script, the framework bundle
    page.resources[39].size = MIN_SIZE;  // the smallest image
    return page;
}

Expected<void, std::string> write_file(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Buffered bytes may reach the file only here, so the stream is tested after close; a full
    // disk could otherwise go unnoticed.
    out.close();
    if (!out) return unexpected(file.string() + ": " + std::strerror(errno));
    return {};
}

Expected<void, std::string> write_resources(const Page& page, const std::filesystem::path& folder) {
    for (std::size_t i = 0; i < page.resources.size(); ++i) {
        const Resource& r = page.resources[i];
        const auto file = folder / r.path;
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return unexpected(file.parent_path().string() + ": " + ec.message());
        // The index starts at 1, so the first sheet uses the prefix .q01-. The first failure ends
        // the loop and leaves the files already written in place.
        auto written = write_file(file, resource_text(r, i + 1));
        if (!written) return written;
        // The upstream's workers may run as another user.
        std::filesystem::permissions(file, std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add, ec);
    }
    return {};
}

std::string page_html(const Page& page, const std::string& token) {
    const std::string query = token.empty() ? "" : "?" + token;
    auto url = [&](const Resource& r) { return attribute_escape(r.path + query); };
    // Each resource appears in exactly one tag with these handlers, so a complete load leaves
    // qorPage.loaded equal to resources.size(); a second tag for the same file would break that
    // count.
    const char* const handlers = " onload=\"qorLoaded()\" onerror=\"qorFailed(this)\"";

    // No doctype: the benchmark's upstream serves style sheets as application/octet-stream, which
    // a standards-mode page refuses; a quirks-mode page accepts same-origin sheets of any type.
    std::string html =
        "<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Bastion — sessions</title>\n<link rel=\"icon\" href=\"data:,\">\n"
        "<script>\nwindow.qorPage = { loaded: 0, failed: [], ran: [] };\n"
        "function qorLoaded() { qorPage.loaded++; }\n"
        "function qorFailed(e) { qorPage.failed.push(e.getAttribute(\"src\") || "
        "e.getAttribute(\"href\")); }\n</script>\n";
    for (const auto& r : page.resources) {
        if (r.kind == Kind::style)
            html += "<link rel=\"stylesheet\" href=\"" + url(r) + "\"" + handlers + ">\n";
    }
    // The framework and the application's core block the parser, as they do on such consoles.
    std::size_t scripts = 0;
    for (const auto& r : page.resources) {
        // Short-circuit evaluation advances the counter for scripts alone, so the first four
        // scripts go in the head.
        if (r.kind == Kind::script && scripts++ < 4)
            html += "<script src=\"" + url(r) + "\"" + handlers + "></script>\n";
    }
    html += "</head>\n<body>\n<header><img src=\"" + url(page.resources.back()) + "\"" + handlers +
            " alt=\"\"> <nav><a href=\"#\">Mes accès</a> <a href=\"#\">Sessions</a> "
            "<a href=\"#\">Audit</a> <a "
            "href=\"#\">Profil</a></nav></header>\n<main>\n<h1>Sessions</h1>\n"
            "<table>\n<thead><tr><th></th><th>Cible</th><th>Compte</th><th>Protocole</th>"
            "<th>Début</th></tr></thead>\n<tbody>\n";
    static const char* const protocols[] = {"SSH", "RDP", "VNC"};
    std::size_t row = 0;
    for (const auto& r : page.resources) {
        // The last image is already in the header; a row for it would count it twice.
        if (r.kind != Kind::image || &r == &page.resources.back()) continue;
        // Minutes step by three: row 7 shows 09:21, and row 20 would wrap to 09:00.
        html += "<tr><td><img src=\"" + url(r) + "\"" + handlers + " alt=\"\"></td><td>srv-" +
                two_digits(row + 1) + ".interne</td><td>admin" + std::to_string(row % 4) +
                "</td><td>" + protocols[row % 3] + "</td><td>09:" + two_digits(row * 3 % 60) +
                "</td></tr>\n";
        ++row;
    }
    html += "</tbody>\n</table>\n</main>\n";
    // Counts again from zero so that the four scripts in the head are skipped and the rest are
    // deferred.
    scripts = 0;
    for (const auto& r : page.resources) {
        if (r.kind == Kind::script && scripts++ >= 4) {
            html += "<script src=\"" + url(r) + "\" defer" + handlers + "></script>\n";
        }
    }
    html += "</body>\n</html>\n";
    return html;
}

}  // namespace qor::page_load
