// SPDX-License-Identifier: MIT
// The mechanisms the share channel is measured against, and a model of the
// layer's event with its tuning knobs exposed.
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

// Where the futex words of the two events sit.
enum class WordLayout {
    kSeparateLines,  // each event's state and waiter count on a line of its own
    kOneLine,        // both events' words in one cache line
    kSplitFields,    // every word on its own line (state apart from its waiter count)
};

// When a waiter of the event model spins before it sleeps.
enum class SpinRule {
    kAffinity,  // unless the process may run on one CPU only (the layer's first rule)
    kAlways,    // always
    kAdaptive,  // while spinning pays: after a few spins in a row that ended in
                // sleep, only now and then (at exponentially growing intervals)
};

// An auto-reset event pair built the way the layer builds its events (state
// word and waiter count; a setter wakes only when there is a waiter; a waiter
// first tries to consume, then spins, then sleeps), with the tuning choices as
// parameters, so each choice's effect can be measured in isolation.
struct EventModel {
    double spin_ns = 0;      // how long a waiter spins before it sleeps
    bool elide_wake = true;  // no FUTEX_WAKE when nobody sleeps
    SpinRule rule = SpinRule::kAffinity;
    WordLayout layout = WordLayout::kSeparateLines;
};
std::unique_ptr<Mechanism> MakeEventModelPingPong(const EventModel& model);

std::string LayoutName(WordLayout layout);

// The number of CPUs the calling process may run on.
int UsableCpuCount();

}  // namespace bench
