// SPDX-License-Identifier: MIT
// The processor a waiter runs on, as the events read it to tell a setter on the same CPU
// from one on another: from the C library's restartable-sequence area where there is one,
// through the thread pointer, which each processor reads its own way.
#include <gtest/gtest.h>
#include <sched.h>

#if __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#endif

#include <vector>

#include "win32/posix/futex.h"

namespace win32::testing {
namespace {

using win32::posix::CurrentCpu;
using win32::posix::kNoRseqArea;
using win32::posix::RseqAreaOffset;

// The CPUs this thread may run on, at most `limit` of them.
std::vector<size_t> AllowedCpus(size_t limit) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<size_t> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (size_t cpu = 0; cpu < CPU_SETSIZE && cpus.size() < limit; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// Pinned to each allowed CPU in turn, the thread is told that CPU, whichever way it is read.
TEST(CpuHintTest, NamesTheCpuTheThreadIsPinnedTo) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    const std::vector<size_t> cpus = AllowedCpus(8);
    ASSERT_FALSE(cpus.empty());
    for (const size_t cpu : cpus) {
        SCOPED_TRACE("CPU " + std::to_string(cpu));
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(CurrentCpu(RseqAreaOffset()), static_cast<uint32_t>(cpu + 1));
        EXPECT_EQ(CurrentCpu(kNoRseqArea), static_cast<uint32_t>(cpu + 1));
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
}

// Where the C library registered an area, the events read it rather than asking the
// kernel: on every processor the layer builds for.
TEST(CpuHintTest, ReadsTheRestartableSequenceAreaWhereTheLibraryHasOne) {
#if defined(RSEQ_SIG) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    if (__rseq_size == 0) {
        GTEST_SKIP() << "the C library registered no restartable-sequence area (the kernel, "
                        "or an emulator such as qemu-user, has none)";
    }
    EXPECT_EQ(RseqAreaOffset(), __rseq_offset);
#else
    GTEST_SKIP() << "this C library keeps no restartable-sequence area for programs to read";
#endif
}

}  // namespace
}  // namespace win32::testing
