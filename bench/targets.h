// SPDX-License-Identifier: MIT
// The benchmark's targets, what each compares, and the verdict of a run: the
// figures of Results held against their limits, and the exit status that says
// whether every target was met.
#pragma once

#include <string>
#include <vector>

#include "bench/results.h"

namespace bench {

// One target as this run measured it.
struct Target {
    std::string what;      // the figure, e.g. "channel / raw futex, 1 core"
    std::string compares;  // what the figure sets against what, in plain words
    // Like for like: both sides of the ratio sleep (one CPU) or both spin. The
    // others set the spin-first channel against mechanisms that always sleep.
    bool fair = true;
    bool measured = false;  // false when its section was not run or failed
    double value = 0;
    double limit = 0;    // the largest value that meets it
    std::string unit;    // "x", " MiB", " ms", " ns"
    std::string detail;  // more of the measurement, e.g. the fastest other mechanism
    bool met = false;
};

// Every target, the fair comparisons first. A section that was not run leaves
// its targets unmeasured.
std::vector<Target> EvaluateTargets(const Results& results);

// The exit status of a run: kRunFailed when a measurement failed (whatever the
// targets), else kTargetsMissed when a measured target was missed, else kAllMet.
// Unmeasured targets count for neither.
enum RunStatus {
    kAllMet = 0,
    kRunFailed = 1,
    kBadOptions = 2,
    kTargetsMissed = 3,
};
RunStatus Verdict(bool every_measurement_ran, const std::vector<Target>& targets);

// A duration with its unit, three figures at most: "870 ns", "1.69 µs",
// "17.7 µs", "104 µs", "7.98 ms". Every duration the benchmark prints or draws
// goes through this.
std::string FormatDuration(double ns);

// The round trip a piped line is held against: the mean of the channel's round trips measured
// beside the piped lines, or, without them, the p50 of the channel on two free CPUs; 0 when
// neither was measured.
double PipeRoundTripNs(const Results& results);

// The p50 of the named mechanism's run with the given spread, or 0 when there
// is no such run.
double P50Of(const std::vector<CellResult>& cells, const std::string& name, Spread spread);

// The hardware floor: the best p50 of pure spinning on two cores, pinned or
// free (a host may place two virtual CPUs closer at one moment than another);
// 0 when neither ran.
double SpinFloor(const std::vector<CellResult>& cells);

// The median over the rounds of the ratio of the p50 of `name` to that of `base`, both in
// `spread`, each round's pair measured side by side; 0 when either was not measured in
// every round.
double RoundByRoundRatio(const std::vector<CellResult>& cells, const std::string& name,
                         const std::string& base, Spread spread);

}  // namespace bench
