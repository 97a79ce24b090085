/*
 * Sorts its own copy of the series and reads the quartiles off by position.
 */
#include <algorithm>

#include "stats.hpp"

namespace qor::page_load {

namespace {

// Needs a sorted series that is not empty. For 10, 20, 30, 40 and q = 0.25, pos is 0.75 and the
// result 10 + 0.75 * 10 = 17.5.
double quantile(const std::vector<double>& sorted, double q) {
    const double pos = q * static_cast<double>(sorted.size() - 1);
    const auto i = static_cast<std::size_t>(pos);
    if (i + 1 >= sorted.size()) return sorted.back();
    return sorted[i] + (pos - static_cast<double>(i)) * (sorted[i + 1] - sorted[i]);
}

}  // namespace

Summary summarise(std::vector<double> values) {
    Summary s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.n = values.size();
    s.min = values.front();
    s.max = values.back();
    s.p25 = quantile(values, 0.25);
    s.median = quantile(values, 0.5);
    s.p75 = quantile(values, 0.75);
    return s;
}

}  // namespace qor::page_load
