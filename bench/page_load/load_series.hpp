#pragma once
// Loads of the page through one target after another: each load has its own page file and
// tokens, and is noted for the upstream's access log to confirm.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "access_log.hpp"
#include "page_files.hpp"
#include "page_view.hpp"

namespace qor::page_load {

// A way to the upstream the window loads the page through, and its measurements.
struct Target {
    std::string name;
    std::string base;                    // "http://127.0.0.1:PORT/" or "https://…/"
    std::vector<std::string> cpu_files;  // empty: CPU not measured
    std::vector<double> ms;
    std::vector<double> page_ms;
    double cpu_seconds = 0;  // over the measured loads
};

class LoadSeries {
public:
    // `folder` is the page's folder under the upstream's document root; `run` makes this run's
    // tokens unique. The PageView and the Page must outlive the series.
    LoadSeries(PageView& page_view, const Page& page, std::filesystem::path folder,
               std::string run);
    ~LoadSeries();  // removes the page files it wrote
    LoadSeries(const LoadSeries&) = delete;
    LoadSeries& operator=(const LoadSeries&) = delete;

    // Shows about:blank, waits `idle` (the main loop running), then loads this load's own page
    // through `target` and checks it. `label` tells the load apart within the target's.
    Expected<LoadTimes, std::string> load(const Target& target, const std::string& label,
                                          std::chrono::milliseconds idle = {});
    // Loads this load's own page from the page shown now, as a click on one of its links would.
    Expected<LoadTimes, std::string> follow(const Target& target, const std::string& label);

    // What the upstream must have served, in full and once, for the loads so far.
    const std::vector<ExpectedRequest>& expected() const { return expected_; }

private:
    std::string next_page(const Target& target, const std::string& label);

    PageView& page_view_;
    const Page& page_;
    std::filesystem::path folder_;
    std::string run_;
    std::vector<ExpectedRequest> expected_;
    std::vector<std::filesystem::path> written_;
};

}  // namespace qor::page_load
