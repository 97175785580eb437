// SPDX-License-Identifier: MIT
// The mechanisms the share channel is measured against.
#pragma once

#include <memory>
#include <string>

#include "bench/pingpong.h"

namespace bench {

// Blocking futex ping-pong on one shared word: the waiter sleeps in the kernel
// as soon as the word is not yet what it waits for, the other side always
// calls FUTEX_WAKE. The floor for a handoff that sleeps.
std::unique_ptr<Mechanism> MakeFutexPingPong();

// The same handoff with both sides spinning on the shared word (with a pause
// instruction) and never entering the kernel: the hardware floor.
std::unique_ptr<Mechanism> MakeSpinPingPong();

// Two process-shared POSIX semaphores in shared memory.
std::unique_ptr<Mechanism> MakeSemaphorePingPong();

// A pipe each way.
std::unique_ptr<Mechanism> MakePipePingPong();

// A Unix stream socket pair.
std::unique_ptr<Mechanism> MakeSocketPingPong();

// The number of CPUs the calling process may run on.
int UsableCpuCount();

}  // namespace bench
