// SPDX-License-Identifier: MIT
// The end-to-end figure and the idle cost, measured on the real programs.
#pragma once

#include <string>
#include <vector>

#include "bench/results.h"

namespace bench {

struct ProgramRun {
    std::string client;  // share-client
    std::string server;  // share-server
    int client_cpu = -1;
    int server_cpu = -1;
    int driver_cpu = -1;  // the benchmark itself, feeding and draining the pipes
};

// `lines` lines through share-client against share-server, and the same
// lines through cat. Each line's reply is checked.
std::vector<PipeResult> MeasurePipes(const ProgramRun& run, std::size_t lines);

// CPU time of a client blocked on its input and of one blocked on a reply,
// over `seconds` each, and of an idle share-server.
std::vector<IdleResult> MeasureIdle(const ProgramRun& run, double seconds);

}  // namespace bench
