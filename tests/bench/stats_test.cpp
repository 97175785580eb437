// SPDX-License-Identifier: MIT
// The order statistics behind every figure of the benchmark: nearest rank, on
// unsorted input, at the sizes where an off-by-one shows.
#include "bench/stats.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace bench {
namespace {

std::vector<double> OneTo(int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 1.0);
    // Reverse, so the input is not already sorted.
    return {v.rbegin(), v.rend()};
}

struct Case {
    const char* name;
    std::vector<double> samples;
    double min, p50, p99, max, mean;
};

TEST(SummarizeTest, NearestRankPercentiles) {
    const Case cases[] = {
        {"one sample", {7}, 7, 7, 7, 7, 7},
        {"four unsorted", {4, 1, 3, 2}, 1, 2, 4, 4, 2.5},
        {"odd count", {5, 1, 3}, 1, 3, 5, 5, 3},
        {"one to a hundred", OneTo(100), 1, 50, 99, 100, 50.5},
        {"one to a thousand", OneTo(1000), 1, 500, 990, 1000, 500.5},
        {"a slow tail", {10, 10, 10, 10, 10, 10, 10, 10, 10, 1000}, 10, 10, 1000, 1000, 109},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> samples = c.samples;
        const Summary s = Summarize(samples);
        EXPECT_EQ(s.count, c.samples.size());
        EXPECT_DOUBLE_EQ(s.min_ns, c.min);
        EXPECT_DOUBLE_EQ(s.p50_ns, c.p50);
        EXPECT_DOUBLE_EQ(s.p99_ns, c.p99);
        EXPECT_DOUBLE_EQ(s.max_ns, c.max);
        EXPECT_DOUBLE_EQ(s.mean_ns, c.mean);
    }
}

TEST(SummarizeTest, NoSampleGivesZeros) {
    std::vector<double> none;
    const Summary s = Summarize(none);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.p50_ns, 0);
    EXPECT_EQ(s.p99_ns, 0);
}

}  // namespace
}  // namespace bench
