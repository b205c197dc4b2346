#pragma once
// Summaries of a benchmark's samples.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kesu::bench {

// The p-quantile (0 to 1) with linear interpolation between samples; NaN without any.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::ranges::sort(v);
    const double pos = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// The middle sample (the upper one of an even count); at least one sample.
inline double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

}  // namespace kesu::bench
