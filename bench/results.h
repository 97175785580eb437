// SPDX-License-Identifier: MIT
// Everything one run of the benchmark measures, as the report prints it.
#pragma once

#include <string>
#include <vector>

#include "bench/pingpong.h"

namespace bench {

// Lines piped through a program, timed from its start to its last output line.
struct PipeResult {
    std::string name;
    bool ok = false;
    std::string error;
    std::size_t lines = 0;
    double seconds = 0;
    double lines_per_s = 0;
    double ns_per_line = 0;
    long peak_rss_kib = 0;  // VmHWM of the program (ru_maxrss when /proc has none)
    // Of it, the pages of the shared C library and its loader that the program mapped
    // (/proc/PID/smaps at the end); -1 when unknown.
    long c_library_kib = -1;
    double cpu_ns_per_line = 0;  // the program's own CPU time per line
    long long read_calls = -1;   // read system calls of the program (/proc/PID/io)
    long long write_calls = -1;  // write system calls of the program
};

// CPU time a process used while it had nothing to do.
struct IdleResult {
    std::string name;
    bool ok = false;
    std::string error;
    double seconds = 0;
    double cpu_ns = 0;
};

// Costs of single calls of the layer, in one process.
struct CallCost {
    std::string name;
    bool ok = false;
    std::string error;
    double ns = 0;
    std::string note;
};

struct Machine {
    std::string cpu;
    int cpus = 0;
    std::string kernel;
    bool virtual_machine = false;
    std::string build;  // the build type the benchmark was compiled in
    double timer_overhead_ns = 0;
};

struct Results {
    Machine machine;
    std::vector<CellResult> cells;  // the mechanisms, on two cores and on one
    // The channel and the raw futex against a server that works before it answers.
    std::vector<CellResult> sweep;
    std::vector<PipeResult> pipes;  // end to end
    // The channel's round trip (p50, 2 free) just before and just after the piped lines,
    // which the end-to-end figure is held against: the host changes speed between sections.
    std::vector<double> pipe_round_trips_ns;
    std::vector<IdleResult> idle;
    std::vector<CallCost> calls;
    std::size_t rounds = 1;  // the rounds the runs were split in
    bool quick = false;      // a --quick run: short runs, one round by default
    int two_core_client = -1;
    int two_core_server = -1;
};

}  // namespace bench
