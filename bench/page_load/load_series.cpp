#include "load_series.hpp"

namespace qor::page_load {

namespace {

constexpr std::chrono::seconds LOAD_TIMEOUT{30};

}  // namespace

LoadSeries::LoadSeries(PageView& page_view, const Page& page, std::filesystem::path folder,
                       std::string run)
    : page_view_(page_view), page_(page), folder_(std::move(folder)), run_(std::move(run)) {}

LoadSeries::~LoadSeries() {
    std::error_code ec;
    for (const auto& f : written_) std::filesystem::remove(f, ec);
}

// Writes this load's page and notes what the upstream must serve for it; its address.
std::string LoadSeries::next_page(const Target& target, const std::string& label) {
    const std::string token = run_ + "-" + target.name + "-" + label;
    const std::string html = page_html(page_, token);
    const std::filesystem::path file = folder_ / (token + ".html");
    if (auto w = write_file(file, html); !w) return {};
    written_.push_back(file);
    expected_.push_back({"/page/" + token + ".html", html.size()});
    for (const auto& r : page_.resources)
        expected_.push_back({"/page/" + r.path + "?" + token, r.size});
    return target.base + "page/" + token + ".html";
}

Expected<LoadTimes, std::string> LoadSeries::load(const Target& target, const std::string& label,
                                                  std::chrono::milliseconds idle) {
    const std::string url = next_page(target, label);
    if (url.empty()) return unexpected("cannot write the page of " + label);
    if (auto blank = load_blank(page_view_, LOAD_TIMEOUT); !blank) return unexpected(blank.error());
    if (idle.count() > 0) wait_idle(idle);
    return load_and_check(page_view_, url, page_, LOAD_TIMEOUT);
}

Expected<LoadTimes, std::string> LoadSeries::follow(const Target& target,
                                                    const std::string& label) {
    const std::string url = next_page(target, label);
    if (url.empty()) return unexpected("cannot write the page of " + label);
    return load_and_check(page_view_, url, page_, LOAD_TIMEOUT);
}

}  // namespace qor::page_load
