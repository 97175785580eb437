// SPDX-License-Identifier: MIT
// Order statistics of a set of round-trip samples.
#pragma once

#include <cstddef>
#include <vector>

namespace bench {

struct Summary {
    std::size_t count = 0;
    double min_ns = 0;
    double p50_ns = 0;
    double p99_ns = 0;
    double max_ns = 0;
    double mean_ns = 0;
};

// Sorts `samples_ns` in place. Percentiles are nearest-rank: p50 of
// {1, 2, 3, 4} is 2, p99 of 100 samples is the 99th smallest.
Summary Summarize(std::vector<double>& samples_ns);

}  // namespace bench
