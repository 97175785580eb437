// SPDX-License-Identifier: MIT
#include "bench/stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace bench {

namespace {

// Reduces a set of samples to its count, extremes, mean and two percentiles. One sort serves both
// extremes and both percentile lookups, which need ascending, non-empty input. With 10 samples,
// p99 is rank ceil(9.9) = 10, the maximum.
double NearestRank(const std::vector<double>& sorted, double fraction) {
    const double rank = std::ceil(fraction * static_cast<double>(sorted.size()));
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

Summary Summarize(std::vector<double>& samples_ns) {
    Summary s;
    s.count = samples_ns.size();
    // An empty set leaves every figure 0; front(), back() and the mean's division need a sample.
    if (samples_ns.empty()) {
        return s;
    }
    std::sort(samples_ns.begin(), samples_ns.end());
    s.min_ns = samples_ns.front();
    s.max_ns = samples_ns.back();
    s.p50_ns = NearestRank(samples_ns, 0.50);
    s.p99_ns = NearestRank(samples_ns, 0.99);
    s.mean_ns = std::accumulate(samples_ns.begin(), samples_ns.end(), 0.0) /
                static_cast<double>(samples_ns.size());
    return s;
}

}  // namespace bench
