// SPDX-License-Identifier: MIT
// The parts of the benchmark that run on the Win32 layer: the share channel
// itself and the cost of single layer calls.
#pragma once

#include <memory>
#include <vector>

#include "bench/pingpong.h"
#include "bench/results.h"

namespace bench {

// The client side is the channel's own OpenShareChannel and ExchangeRequest;
// the server side creates the two events and the file share with
// CreateEventA/CreateFileMappingA in a private object store of its own.
std::unique_ptr<Mechanism> MakeChannelPingPong();

// Single calls in one process: SetEvent with no waiter, a wait on a signalled
// event, the CPU a waiter burns before it sleeps (on several CPUs and on one),
// and a plain system call for comparison. `cpu_a` and `cpu_b` are two CPUs
// for the runs that may spin.
std::vector<CallCost> MeasureLayerCalls(int cpu_a, int cpu_b);

}  // namespace bench
