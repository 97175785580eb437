// SPDX-License-Identifier: MIT
// The benchmark's outputs: a table on the terminal, a CSV and two SVG charts
// (the round trips, and the server work sweep).
#pragma once

#include <cstdio>
#include <string>

#include "bench/results.h"

namespace bench {

void PrintReport(const Results& results, std::FILE* out);
bool WriteCsv(const Results& results, const std::string& path);
bool WriteSvg(const Results& results, const std::string& path);
bool WriteSweepSvg(const Results& results, const std::string& path);

}  // namespace bench
