// SPDX-License-Identifier: MIT
// The benchmark's three outputs: a table on the terminal, a CSV and an SVG
// chart of the round-trip latencies.
#pragma once

#include <cstdio>
#include <string>

#include "bench/results.h"

namespace bench {

void PrintReport(const Results& results, std::FILE* out);
bool WriteCsv(const Results& results, const std::string& path);
bool WriteSvg(const Results& results, const std::string& path);

// The p50 of the named mechanism's run with the given spread, or 0 when there
// is no such run.
double P50Of(const std::vector<CellResult>& cells, const std::string& name, Spread spread);

// The median over the rounds of the ratio of the p50 of `name` to that of `base`, both in
// `spread`, each round's pair measured side by side; 0 when either was not measured in
// every round.
double RoundByRoundRatio(const std::vector<CellResult>& cells, const std::string& name,
                         const std::string& base, Spread spread);

}  // namespace bench
