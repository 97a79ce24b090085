#pragma once
// Order statistics of a series of load times.

#include <cstddef>
#include <vector>

namespace qor::page_load {

struct Summary {
    std::size_t n = 0;
    double min = 0, p25 = 0, median = 0, p75 = 0, max = 0;
    // Half the range over the median, in percent (the shared harness's "±x%").
    double half_range_percent() const { return median > 0 ? 50.0 * (max - min) / median : 0; }
};

// Quartiles by linear interpolation between order statistics; an empty series gives zeros.
Summary summarise(std::vector<double> values);

}  // namespace qor::page_load
