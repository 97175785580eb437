// SPDX-License-Identifier: MIT
// Events that hand over: what SetEvent gives to waiters already asleep, in threads and in
// other processes, and what waiters that die take with them (nothing).
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/win32/test_support.h"
#include "win32/posix/syscalls.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using namespace std::chrono_literals;
using win32::posix::DefaultSyscalls;
using win32::posix::Sys;
using win32::posix::Syscalls;

struct HandoffCase {
    const char* label;
    bool manual;
    int sleepers;
    int sets;
    bool reset_after;
    int released;   // sleepers released by the sets
    bool leftover;  // the event is still signalled afterwards
};

class HandoffTest : public StoreTest, public ::testing::WithParamInterface<HandoffCase> {};

TEST_P(HandoffTest, SetEventGivesToTheSleepersOfItsMoment) {
    const HandoffCase& c = GetParam();
    HANDLE event = CreateEventA(nullptr, c.manual, FALSE, "Handoff");
    ASSERT_NE(event, nullptr);
    std::atomic<int> released{0};
    std::atomic<bool> finishing{false};
    std::vector<pid_t> tids(static_cast<size_t>(c.sleepers), 0);
    std::atomic<int> started{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < c.sleepers; ++i) {
        sleepers.emplace_back([&, i] {
            tids[static_cast<size_t>(i)] = ThreadId();
            ++started;
            if (WaitForSingleObject(event, 20000) == WAIT_OBJECT_0 && !finishing) ++released;
        });
    }
    ASSERT_TRUE(AwaitCount(started, c.sleepers, 10s));
    ASSERT_TRUE(AwaitAsleep(tids)) << "the waiters never fell asleep";

    for (int i = 0; i < c.sets; ++i) ASSERT_TRUE(SetEvent(event));
    if (c.reset_after) {
        ASSERT_TRUE(ResetEvent(event));
    }
    // Released inside the calls: no waiter of that moment is left out, none more comes.
    EXPECT_TRUE(AwaitCount(released, c.released, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(released.load(), c.released);
    finishing = true;
    EXPECT_EQ(WaitForSingleObject(event, 0), c.leftover ? WAIT_OBJECT_0 : WAIT_TIMEOUT);

    // Let the others go.
    for (int i = 0; i < c.sleepers; ++i) SetEvent(event);
    for (std::thread& t : sleepers) t.join();
    CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(
    Events, HandoffTest,
    ::testing::Values(HandoffCase{"AutoFourSleepersTwoSets", false, 4, 2, false, 2, false},
                      HandoffCase{"AutoFourSleepersFourSets", false, 4, 4, false, 4, false},
                      HandoffCase{"AutoFourSleepersSixSets", false, 4, 6, false, 4, true},
                      HandoffCase{"AutoOneSleeperSetThenReset", false, 1, 1, true, 1, false},
                      HandoffCase{"ManualFourSleepersSetThenReset", true, 4, 1, true, 4, false},
                      HandoffCase{"ManualFourSleepersSet", true, 4, 1, false, 4, true}),
    [](const ::testing::TestParamInfo<HandoffCase>& param) {
        return std::string(param.param.label);
    });

// The threads of process `pid`.
std::vector<pid_t> ThreadsOf(pid_t pid) {
    std::vector<pid_t> tids;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        tids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return tids;
}

std::string ProcFile(pid_t tid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(tid) + "/" + name);
    std::string line;
    std::getline(file, line);
    return line;
}

// Whether the stopped thread `tid` is blocked in a wait of the layer's: a futex wait
// (FUTEX_WAIT_BITSET) or a sleep, not in user code nor in any other call.
bool StoppedInAWait(pid_t tid) {
    // Stopped: state 'T' after the command name.
    for (int i = 0; i < 1000; ++i) {
        const std::string stat = ProcFile(tid, "stat");
        const size_t end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T') break;
        std::this_thread::sleep_for(1ms);
    }
    std::istringstream fields(ProcFile(tid, "syscall"));
    std::string number, word, op;
    fields >> number >> word >> op;
    if (number == std::to_string(SYS_nanosleep) || number == std::to_string(SYS_clock_nanosleep)) {
        return true;
    }
    return number == std::to_string(SYS_futex) && !op.empty() &&
           (std::stoul(op, nullptr, 16) & 0x7fUL) == FUTEX_WAIT_BITSET;
}

// Whether /proc/PID/syscall numbers system calls as this program does: the read of
// /proc/self/syscall names itself. Under an emulator such as qemu-user it names the
// host's read, in the host's numbering.
bool ProcShowsOurSystemCalls() {
    const int fd = ::open("/proc/self/syscall", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[64] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 &&
           std::string(text, static_cast<size_t>(n)).starts_with(std::to_string(SYS_read) + " ");
}

// The tests that stop a waiter where it sleeps read that from /proc/PID/syscall.
#define SKIP_UNLESS_PROC_SHOWS_OUR_SYSTEM_CALLS()                                          \
    if (!ProcShowsOurSystemCalls())                                                        \
    GTEST_SKIP() << "/proc/PID/syscall does not give this program's system calls (run by " \
                    "an emulator such as qemu-user?): where a waiter is stopped cannot be seen"

// Stops process `pid` and returns true when its threads (its main thread only, unless
// `all`) are then blocked in a wait: nowhere between taking a signal and writing it down,
// nor passing one on. Otherwise lets it go on and returns false.
bool StopWhileWaiting(pid_t pid, bool all) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    bool waiting = StoppedInAWait(pid);
    if (all) {
        for (const pid_t tid : ThreadsOf(pid)) waiting = waiting && StoppedInAWait(tid);
    }
    if (!waiting) ::kill(pid, SIGCONT);
    return waiting;
}

using EventHandoffTest = StoreTest;

TEST_F(EventHandoffTest, SleepersBeyondThirtyTwoAreAllReleased) {
    // The event once had 32 waiter slots; the waiters beyond them wait all the same.
    constexpr int kSleepers = 40;
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual-reset" : "auto-reset");
        HANDLE event = CreateEventA(nullptr, manual, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        std::atomic<int> released{0};
        std::atomic<int> started{0};
        std::vector<pid_t> tids(kSleepers, 0);
        std::vector<std::thread> sleepers;
        for (int i = 0; i < kSleepers; ++i) {
            sleepers.emplace_back([&, i] {
                tids[static_cast<size_t>(i)] = ThreadId();
                ++started;
                if (WaitForSingleObject(event, 30000) == WAIT_OBJECT_0) ++released;
            });
        }
        ASSERT_TRUE(AwaitCount(started, kSleepers, 10s));
        ASSERT_TRUE(AwaitAsleep(tids));
        if (manual) {
            ASSERT_TRUE(SetEvent(event));
            ASSERT_TRUE(ResetEvent(event));
        } else {
            for (int i = 0; i < kSleepers; ++i) {
                ASSERT_TRUE(SetEvent(event));
                ASSERT_TRUE(AwaitCount(released, i + 1, 10s)) << "set " << i;
            }
        }
        for (std::thread& t : sleepers) t.join();
        EXPECT_EQ(released.load(), kSleepers);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        CloseHandle(event);
    }
}

// The CPU time, in ns, that the threads `tids` (of any process) have used so far.
int64_t CpuNanoseconds(const std::vector<pid_t>& tids) {
    int64_t total = 0;
    for (const pid_t tid : tids) {
        std::ifstream schedstat("/proc/" + std::to_string(tid) + "/schedstat");
        int64_t ns = 0;
        schedstat >> ns;
        total += ns;
    }
    return total;
}

// Many sleepers, in threads of this process or spread over child processes: N sets release
// exactly N of them, one set at a time or in a burst, and while they sleep they cost nothing.
struct ManySleepersCase {
    const char* label;
    bool manual;
    int processes;  // 0: threads of this process
    int sleepers;   // in all
    bool burst;     // the sets one after another, not each awaiting its release
};

class ManySleepersTest : public StoreTest,
                         public ::testing::WithParamInterface<ManySleepersCase> {};

TEST_P(ManySleepersTest, EachSetReleasesOneSleeperAndIdleSleepersCostNothing) {
    const ManySleepersCase& c = GetParam();
    HANDLE event = CreateEventA(nullptr, c.manual, FALSE, "Many");
    ASSERT_NE(event, nullptr);
    struct Shared {
        std::atomic<int> started;
        std::atomic<int> released;
        std::atomic<int> failed;
        std::atomic<bool> finishing;
        std::atomic<pid_t> tids[256];
    };
    ASSERT_LE(c.sleepers, 256);
    auto* shared = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    auto sleep_on = [shared](HANDLE theirs) {
        const int index = shared->started.fetch_add(1);
        shared->tids[index] = ThreadId();
        const DWORD r = WaitForSingleObject(theirs, 60000);
        if (r == WAIT_OBJECT_0 && !shared->finishing) ++shared->released;
        if (r != WAIT_OBJECT_0) ++shared->failed;
    };
    std::vector<std::thread> threads;
    std::vector<pid_t> children;
    if (c.processes == 0) {
        for (int i = 0; i < c.sleepers; ++i) threads.emplace_back([&] { sleep_on(event); });
    } else {
        const int per_process = c.sleepers / c.processes;
        for (int p = 0; p < c.processes; ++p) {
            children.push_back(Spawn([&] {
                HANDLE theirs = OpenEventA(SYNCHRONIZE, FALSE, "Many");
                if (theirs == nullptr) return 1;
                std::vector<std::thread> own;
                for (int i = 0; i < per_process; ++i) own.emplace_back([&] { sleep_on(theirs); });
                for (std::thread& t : own) t.join();
                return 0;
            }));
        }
    }
    const auto started_by = std::chrono::steady_clock::now() + 30s;
    while (shared->started.load() < c.sleepers && std::chrono::steady_clock::now() < started_by) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(shared->started.load(), c.sleepers);
    std::vector<pid_t> tids;
    for (int i = 0; i < c.sleepers; ++i) {
        while (shared->tids[i].load() == 0) std::this_thread::sleep_for(1ms);
        tids.push_back(shared->tids[i]);
    }
    ASSERT_TRUE(AwaitAsleep(tids, 30s)) << "the sleepers never all fell asleep";

    // Idle: asleep in the kernel, woken only by each sleeper's look at the word every 200 ms.
    // (Generous: a wake-up a millisecond each would cost several times this.)
    const int64_t cpu_before = CpuNanoseconds(tids);
    std::this_thread::sleep_for(1s);
    const int64_t idle_cpu = CpuNanoseconds(tids) - cpu_before;
    EXPECT_LT(idle_cpu, 50000000) << c.sleepers << " idle sleepers used " << idle_cpu / 1000
                                  << " us of CPU in 1 s";
    RecordProperty("idle_cpu_us_per_second", static_cast<int>(idle_cpu / 1000));

    const int expected = c.sleepers;
    if (c.manual) {
        ASSERT_TRUE(SetEvent(event));
        ASSERT_TRUE(ResetEvent(event));
    } else {
        for (int i = 0; i < c.sleepers; ++i) {
            ASSERT_TRUE(SetEvent(event));
            if (!c.burst) {
                ASSERT_TRUE(AwaitCount(shared->released, i + 1, 20s)) << "set " << i;
            }
        }
    }
    EXPECT_TRUE(AwaitCount(shared->released, expected, 30s))
        << shared->released.load() << " of " << expected << " released";
    std::this_thread::sleep_for(100ms);  // for any extra release to show
    EXPECT_EQ(shared->released.load(), expected);
    EXPECT_EQ(shared->failed.load(), 0);
    shared->finishing = true;
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "a set was left over";

    // Whatever went wrong, let the others go.
    for (int i = 0; i < c.sleepers; ++i) SetEvent(event);
    for (std::thread& t : threads) t.join();
    for (const pid_t child : children) EXPECT_EQ(WaitChild(child), 0);
    CloseHandle(event);
    ::munmap(shared, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(
    Events, ManySleepersTest,
    ::testing::Values(ManySleepersCase{"Auto64ThreadsOneByOne", false, 0, 64, false},
                      ManySleepersCase{"Auto64ThreadsBurst", false, 0, 64, true},
                      ManySleepersCase{"Auto200ThreadsBurst", false, 0, 200, true},
                      ManySleepersCase{"Auto200ThreadsOneByOne", false, 0, 200, false},
                      ManySleepersCase{"Auto64In8ProcessesBurst", false, 8, 64, true},
                      ManySleepersCase{"Auto200In8ProcessesBurst", false, 8, 200, true},
                      ManySleepersCase{"Auto200In8ProcessesOneByOne", false, 8, 200, false},
                      ManySleepersCase{"Manual200Threads", true, 0, 200, true},
                      ManySleepersCase{"Manual200In8Processes", true, 8, 200, true}),
    [](const ::testing::TestParamInfo<ManySleepersCase>& param) {
        return std::string(param.param.label);
    });

// Auto-reset sleepers are released in the order they fell asleep, as the kernel queues them,
// also when an earlier set went to another sleeper first.
TEST_F(EventHandoffTest, AutoResetSleepersAreReleasedInTheOrderTheyArrived) {
    for (const bool earlier_set : {false, true}) {
        SCOPED_TRACE(earlier_set ? "after one earlier set" : "a fresh event");
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        if (earlier_set) {
            std::atomic<pid_t> tid{0};
            std::thread first([&] {
                tid = ThreadId();
                WaitForSingleObject(event, 30000);
            });
            while (tid.load() == 0) std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(AwaitAsleep({tid.load()}));
            ASSERT_TRUE(SetEvent(event));
            first.join();
        }
        std::mutex order_lock;
        std::string order;
        std::vector<std::thread> sleepers;
        for (const char name : std::string("ABCDE")) {
            std::atomic<pid_t> tid{0};
            sleepers.emplace_back([&, name] {
                tid = ThreadId();
                if (WaitForSingleObject(event, 30000) != WAIT_OBJECT_0) return;
                std::lock_guard lock(order_lock);
                order += name;
            });
            while (tid.load() == 0) std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(AwaitAsleep({tid.load()})) << name;
        }
        for (size_t i = 0; i < sleepers.size(); ++i) {
            ASSERT_TRUE(SetEvent(event));
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            for (;;) {
                {
                    std::lock_guard lock(order_lock);
                    if (order.size() > i) break;
                }
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "set " << i;
                std::this_thread::sleep_for(1ms);
            }
        }
        for (std::thread& t : sleepers) t.join();
        EXPECT_EQ(order, "ABCDE");
        CloseHandle(event);
    }
}

// A waiter that slept on the event before (and counted itself among its sleepers each time):
// whatever becomes of it afterwards (idle, ended, killed), it takes no signal meant for others.
enum class Keeper { kIdleThread, kEndedThread, kKilledProcess };

struct FormerSleeperCase {
    const char* label;
    bool manual;
    Keeper keeper;
};

class FormerSleeperTest : public StoreTest,
                          public ::testing::WithParamInterface<FormerSleeperCase> {};

TEST_P(FormerSleeperTest, AWaiterThatSleptBeforeTakesNothingMeantForOthers) {
    const FormerSleeperCase& c = GetParam();
    HANDLE event = CreateEventA(nullptr, c.manual, FALSE, "Keeper");
    ASSERT_NE(event, nullptr);
    // Shared with a keeper that is a child process.
    struct Shared {
        std::atomic<int> released;
        std::atomic<int> sets;  // sets (and resets) done: a wait starts once its set is over
        std::atomic<int> go;    // the idle keeper's cue to wait once more
        std::atomic<pid_t> tid;
    };
    auto* shared = static_cast<Shared*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    constexpr int kWaits = 3;
    auto keep = [&]() -> int {
        HANDLE theirs = OpenEventA(SYNCHRONIZE, FALSE, "Keeper");
        if (theirs == nullptr) return 1;
        shared->tid = ThreadId();
        for (int i = 0; i < kWaits; ++i) {
            if (WaitForSingleObject(theirs, 30000) != WAIT_OBJECT_0) return 2;
            ++shared->released;
            // A manual-reset event is set until its reset: the next wait would not sleep.
            while (shared->sets <= i) std::this_thread::sleep_for(1ms);
        }
        if (c.keeper == Keeper::kKilledProcess) LingerUntilKilled();
        if (c.keeper == Keeper::kIdleThread) {
            while (shared->go == 0) std::this_thread::sleep_for(1ms);
            if (WaitForSingleObject(theirs, 30000) != WAIT_OBJECT_0) return 3;
            ++shared->released;
        }
        CloseHandle(theirs);
        return 0;
    };
    std::thread keeper_thread;
    pid_t keeper_process = 0;
    int keeper_result = -1;
    if (c.keeper == Keeper::kKilledProcess) {
        keeper_process = Spawn(keep);
    } else {
        keeper_thread = std::thread([&] { keeper_result = keep(); });
    }
    const auto started_by = std::chrono::steady_clock::now() + 10s;
    while (shared->tid == 0 && std::chrono::steady_clock::now() < started_by) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(shared->tid.load(), 0) << "the keeper did not start";
    // Each of the keeper's waits sleeps before it is released.
    for (int i = 0; i < kWaits; ++i) {
        ASSERT_TRUE(AwaitAsleep({shared->tid.load()})) << "wait " << i;
        ASSERT_TRUE(SetEvent(event));
        if (c.manual) {
            ASSERT_TRUE(ResetEvent(event));
        }
        ++shared->sets;
        ASSERT_TRUE(AwaitCount(shared->released, i + 1, 10s)) << "wait " << i;
    }
    if (c.keeper == Keeper::kEndedThread) keeper_thread.join();
    if (c.keeper == Keeper::kKilledProcess) {
        // Idle after its waits, not asleep in one.
        ASSERT_FALSE(AsleepOnFutex(keeper_process));
        ::kill(keeper_process, SIGKILL);
        WaitChild(keeper_process);
    }

    // With nobody asleep, a set goes to the event.
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the set went to the former sleeper";
    if (c.manual) {
        ASSERT_TRUE(ResetEvent(event));
    } else {
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    }

    // New sleepers, beside the idle keeper once more: each set releases one of them at a time
    // (or a manual set all), and no set releases two.
    shared->released = 0;
    std::vector<pid_t> tids(2, 0);
    std::atomic<int> started{0};
    std::vector<std::thread> sleepers;
    for (size_t i = 0; i < tids.size(); ++i) {
        sleepers.emplace_back([&, i] {
            tids[i] = ThreadId();
            ++started;
            if (WaitForSingleObject(event, 30000) == WAIT_OBJECT_0) ++shared->released;
        });
    }
    ASSERT_TRUE(AwaitCount(started, 2, 10s));
    if (c.keeper == Keeper::kIdleThread) {
        shared->go = 1;
        tids.push_back(shared->tid);
    }
    ASSERT_TRUE(AwaitAsleep(tids));
    const int sleeping = static_cast<int>(tids.size());
    if (c.manual) {
        ASSERT_TRUE(SetEvent(event));
        ASSERT_TRUE(ResetEvent(event));
        EXPECT_TRUE(AwaitCount(shared->released, sleeping, 10s));
    } else {
        for (int i = 0; i < sleeping; ++i) {
            ASSERT_TRUE(SetEvent(event));
            ASSERT_TRUE(AwaitCount(shared->released, i + 1, 10s)) << "set " << i;
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(shared->released.load(), i + 1) << "one set released two waiters";
        }
    }
    for (std::thread& t : sleepers) t.join();
    if (keeper_thread.joinable()) keeper_thread.join();
    if (c.keeper != Keeper::kKilledProcess) {
        EXPECT_EQ(keeper_result, 0);
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
    ::munmap(shared, 4096);
}

INSTANTIATE_TEST_SUITE_P(
    Events, FormerSleeperTest,
    ::testing::Values(FormerSleeperCase{"AutoIdleThread", false, Keeper::kIdleThread},
                      FormerSleeperCase{"AutoEndedThread", false, Keeper::kEndedThread},
                      FormerSleeperCase{"AutoKilledProcess", false, Keeper::kKilledProcess},
                      FormerSleeperCase{"ManualIdleThread", true, Keeper::kIdleThread},
                      FormerSleeperCase{"ManualEndedThread", true, Keeper::kEndedThread},
                      FormerSleeperCase{"ManualKilledProcess", true, Keeper::kKilledProcess}),
    [](const ::testing::TestParamInfo<FormerSleeperCase>& param) {
        return std::string(param.param.label);
    });

using DyingWaiterTest = StoreTest;

// A child asleep on the auto-reset event "Dying" that reports its release in *released.
pid_t SpawnSleeper(std::atomic<int>* released, Signal* started) {
    return Spawn([=] {
        HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, "Dying");
        if (event == nullptr) return 1;
        started->Notify();
        if (WaitForSingleObject(event, 30000) != WAIT_OBJECT_0) return 2;
        released->fetch_add(1);
        return 0;
    });
}

TEST_F(DyingWaiterTest, SleeperKilledAsSetEventRunsLeavesTheSignalToTheLiveOne) {
    SKIP_UNLESS_PROC_SHOWS_OUR_SYSTEM_CALLS();
    // Shared with the children: whether each of them was released.
    auto* released = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(released, MAP_FAILED);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Dying");
    ASSERT_NE(event, nullptr);
    std::mt19937 random(12345);
    int kills = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        released[0] = 0;
        released[1] = 0;
        Signal first_started, second_started;
        const pid_t first = SpawnSleeper(&released[0], &first_started);
        ASSERT_EQ(first_started.Await(), 'k');
        ASSERT_TRUE(AwaitAsleep({first}));
        const pid_t second = SpawnSleeper(&released[1], &second_started);
        ASSERT_EQ(second_started.Await(), 'k');
        ASSERT_TRUE(AwaitAsleep({first, second}));
        // The first is stopped (and then killed) as close to the set as can be, before or
        // after it. When it is caught between taking the signal and saying so, it goes on
        // and the round shows nothing; in a wait, it dies, and whatever the set granted it
        // must go to the second.
        const auto spread = std::chrono::microseconds(random() % 200);
        bool killed = false;
        std::thread setter([&] {
            std::this_thread::sleep_for(spread);
            SetEvent(event);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        if (StopWhileWaiting(first, false)) {
            ::kill(first, SIGKILL);
            killed = true;
        }
        setter.join();
        if (killed) ++kills;
        WaitChild(first);
        auto await_release = [&](std::chrono::milliseconds timeout) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (released[0] + released[1] == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
        };
        // Also when the set woke the first, which died before it took its grant: the second
        // finds the grant at its next look.
        await_release(1s);
        ASSERT_GE(released[0] + released[1], 1) << "the signal was swallowed by the dead waiter";
        ASSERT_LE(released[0] + released[1], 1) << "one set released both";
        if (released[0] == 1) {
            // The first had it: the second is still asleep and must get the next one.
            ASSERT_TRUE(SetEvent(event));
        }
        EXPECT_EQ(WaitChild(second), 0);
        EXPECT_EQ(released[1].load(), 1);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "a signal was doubled";
    }
    EXPECT_GT(kills, 10) << "too few rounds killed a waiter";
    CloseHandle(event);
    ::munmap(released, 4096);
}

// The oldest of two sleepers is SIGKILLed and the event set as soon as kill() returns: the
// dying task may still be in the kernel's queue, and the set's wake-up go to it. The live
// sleeper must be released all the same, by that one set. A dying task whose processor is
// busy (here: pinned, at the lowest priority, beside a spinning process) leaves the queue
// late, so the set nearly always meets it there.
TEST_F(DyingWaiterTest, SleeperKilledJustBeforeASetLeavesTheSetToTheLiveOne) {
    struct Shared {
        std::atomic<int> released;
        std::atomic<bool> stop_spinning;
    };
    auto* shared = static_cast<Shared*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    size_t cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    ASSERT_LT(cpu, CPU_SETSIZE);
    auto pin = [cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return ::sched_setaffinity(0, sizeof one, &one) == 0;
    };
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Race");
    ASSERT_NE(event, nullptr);
    int64_t worst_ms = 0;
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "the dying sleeper's CPU busy" : "an idle machine");
        shared->stop_spinning = false;
        pid_t spinner = -1;
        if (busy) {
            spinner = Spawn([&] {
                if (!pin()) return 1;
                while (!shared->stop_spinning.load(std::memory_order_relaxed)) {
                }
                return 0;
            });
        }
        for (int trial = 0; trial < 5; ++trial) {
            SCOPED_TRACE("trial " + std::to_string(trial));
            shared->released = 0;
            Signal first_started, second_started;
            const pid_t first = Spawn([&] {
                if (busy && (!pin() || ::setpriority(PRIO_PROCESS, 0, 19) != 0)) return 1;
                HANDLE theirs = OpenEventA(SYNCHRONIZE, FALSE, "Race");
                if (theirs == nullptr) return 1;
                first_started.Notify();
                WaitForSingleObject(theirs, 30000);
                return 2;  // released: it was to be killed first
            });
            ASSERT_EQ(first_started.Await(), 'k');
            ASSERT_TRUE(AwaitAsleep({first}));
            const pid_t second = Spawn([&] {
                HANDLE theirs = OpenEventA(SYNCHRONIZE, FALSE, "Race");
                if (theirs == nullptr) return 1;
                second_started.Notify();
                if (WaitForSingleObject(theirs, 30000) != WAIT_OBJECT_0) return 2;
                shared->released.fetch_add(1);
                return 0;
            });
            ASSERT_EQ(second_started.Await(), 'k');
            ASSERT_TRUE(AwaitAsleep({first, second}));

            ASSERT_EQ(::kill(first, SIGKILL), 0);
            ASSERT_TRUE(SetEvent(event));
            const auto set_at = std::chrono::steady_clock::now();
            while (shared->released.load() == 0 && std::chrono::steady_clock::now() - set_at < 2s) {
                std::this_thread::sleep_for(100us);
            }
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - set_at);
            worst_ms = std::max<int64_t>(worst_ms, took.count());
            EXPECT_EQ(WaitChild(first), -1);
            if (shared->released.load() == 0) SetEvent(event);  // let it go all the same
            EXPECT_EQ(WaitChild(second), 0);
            ASSERT_EQ(shared->released.load(), 1) << "the set went with the dead sleeper";
            EXPECT_LT(took, 1s) << "released " << took.count() << " ms after the set";
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "a signal was doubled";
        }
        shared->stop_spinning = true;
        if (busy) {
            EXPECT_EQ(WaitChild(spinner), 0);
        }
    }
    RecordProperty("worst_release_ms", static_cast<int>(worst_ms));
    CloseHandle(event);
    ::munmap(shared, 4096);
}

TEST_F(DyingWaiterTest, GrantOfASleeperKilledBeforeItWokeGoesToTheNextWait) {
    SKIP_UNLESS_PROC_SHOWS_OUR_SYSTEM_CALLS();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Dying");
    ASSERT_NE(event, nullptr);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Signal started;
        const pid_t sleeper = Spawn([&] {
            HANDLE theirs = OpenEventA(SYNCHRONIZE, FALSE, "Dying");
            if (theirs == nullptr) return 1;
            started.Notify();
            return WaitForSingleObject(theirs, 30000) == WAIT_OBJECT_0 ? 3 : 2;
        });
        ASSERT_EQ(started.Await(), 'k');
        ASSERT_TRUE(AwaitAsleep({sleeper}));
        // Stopped in its sleep, it is granted the signal and cannot take it; then it dies.
        ASSERT_TRUE(StopWhileWaiting(sleeper, false));
        ASSERT_TRUE(SetEvent(event));
        ::kill(sleeper, SIGKILL);
        EXPECT_EQ(WaitChild(sleeper), -1);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the dead sleeper kept it";
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "a signal was doubled";
    }
    CloseHandle(event);
}

TEST_F(DyingWaiterTest, SleeperKilledOutrightTakesNothingAndIsWokenByNothingLater) {
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual-reset" : "auto-reset");
        HANDLE event = CreateEventA(nullptr, manual, FALSE, "Dying");
        ASSERT_NE(event, nullptr);
        Signal started;
        const pid_t sleeper = Spawn([&] {
            HANDLE theirs = OpenEventA(SYNCHRONIZE, FALSE, "Dying");
            if (theirs == nullptr) return 1;
            started.Notify();
            WaitForSingleObject(theirs, 30000);
            return 2;
        });
        ASSERT_EQ(started.Await(), 'k');
        ASSERT_TRUE(AwaitAsleep({sleeper}));
        ::kill(sleeper, SIGKILL);
        WaitChild(sleeper);

        // The signal is not given to the dead: it stays for the next waiter.
        ASSERT_TRUE(SetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(ResetEvent(event));
        // And the dead waiter left the kernel's queue and its count with it: the set above
        // found nobody to wake, so later sets ask the kernel nothing at all.
        Syscalls& sys = Sys();
        static std::atomic<int>* calls = nullptr;
        std::atomic<int> count{0};
        calls = &count;
        const auto real_futex = sys.futex;
        sys.futex = [](uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                       uint32_t* word2, uint32_t value3) -> long {
            const int cmd = op & FUTEX_CMD_MASK;
            if (cmd == FUTEX_WAKE || cmd == FUTEX_WAKE_OP) calls->fetch_add(1);
            return DefaultSyscalls().futex(word, op, value, timeout, word2, value3);
        };
        for (int i = 0; i < 100; ++i) {
            SetEvent(event);
            ResetEvent(event);
        }
        sys.futex = real_futex;
        EXPECT_EQ(count.load(), 0) << "SetEvent kept calling the kernel for a dead sleeper";
        CloseHandle(event);
    }
}

TEST_F(DyingWaiterTest, GrantsEqualReleasesWhileWaitersAreKilled) {
    SKIP_UNLESS_PROC_SHOWS_OUR_SYSTEM_CALLS();
    // Setters hand out one signal at a time: a setter sets the event only once every signal
    // given so far was recorded as a release, so no set ever meets a set event and each one
    // must release exactly one waiter. Waiter processes (several threads each, with short
    // time-outs) come and go, many of them SIGKILLed at random moments. A signal lost with
    // a dead waiter shows as a stall; a doubled one as more releases than grants.
    struct Ledger {
        std::atomic<long> granted;
        std::atomic<long> released;
        std::atomic<bool> stop;
    };
    auto* ledger = static_cast<Ledger*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(ledger, MAP_FAILED);
    new (ledger) Ledger{};
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Stress");
    ASSERT_NE(event, nullptr);
    auto waiter = [ledger] {
        return Spawn([ledger] {
            HANDLE theirs = OpenEventA(SYNCHRONIZE, FALSE, "Stress");
            if (theirs == nullptr) return 1;
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; ++t) {
                threads.emplace_back([&, t] {
                    while (!ledger->stop.load()) {
                        const DWORD r =
                            WaitForSingleObject(theirs, 20 + 30 * static_cast<DWORD>(t));
                        if (r == WAIT_OBJECT_0) ledger->released.fetch_add(1);
                    }
                });
            }
            for (std::thread& t : threads) t.join();
            return 0;
        });
    };
    auto setter = [ledger] {
        return Spawn([ledger] {
            HANDLE theirs = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Stress");
            HANDLE turn = CreateMutexA(nullptr, FALSE, "StressTurn");
            if (theirs == nullptr || turn == nullptr) return 1;
            while (!ledger->stop.load()) {
                if (WaitForSingleObject(turn, 1000) != WAIT_OBJECT_0) return 2;
                if (ledger->released.load() == ledger->granted.load()) {
                    ledger->granted.fetch_add(1);
                    SetEvent(theirs);
                }
                ReleaseMutex(turn);
            }
            return 0;
        });
    };
    std::vector<pid_t> setters = {setter(), setter()};
    std::vector<pid_t> waiters;
    for (int i = 0; i < 5; ++i) waiters.push_back(waiter());

    std::mt19937 random(2024);
    const auto end = std::chrono::steady_clock::now() + 4s;
    long last_released = -1;
    auto last_progress = std::chrono::steady_clock::now();
    int kills = 0;
    bool stalled = false;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        const size_t victim = random() % waiters.size();
        // Only a victim whose threads all wait: one killed between taking a signal and
        // writing it down would look like a lost signal. The kill still races with the
        // setters' grants and wake-ups (which a stopped waiter does not act on).
        if (StopWhileWaiting(waiters[victim], true)) {
            ::kill(waiters[victim], SIGKILL);
            WaitChild(waiters[victim]);
            waiters[victim] = waiter();
            ++kills;
        }
        const long now_released = ledger->released.load();
        if (now_released != last_released) {
            last_released = now_released;
            last_progress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_progress > 2s) {
            stalled = true;
            break;
        }
    }
    ledger->stop = true;
    for (const pid_t pid : waiters) EXPECT_EQ(WaitChild(pid), 0);
    for (const pid_t pid : setters) EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_FALSE(stalled) << "a signal was lost: " << ledger->granted.load() << " granted, "
                          << ledger->released.load() << " released";
    // The last grant may still be waiting in the event for a waiter that never came.
    const long granted = ledger->granted.load();
    const long released =
        ledger->released.load() + (WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? 1 : 0);
    EXPECT_EQ(released, granted);
    EXPECT_GT(granted, 100) << "too little traffic to tell";
    EXPECT_GT(kills, 20);
    CloseHandle(event);
    ::munmap(ledger, 4096);
}

// A futex call that kills its own process at a set's call to the kernel, before it or after
// it: a setter that dies around the one call that changes the state and wakes the sleeper.
template <bool kAfter>
long DieAtTheSet(uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                 uint32_t* word2, uint32_t value3) {
    if ((op & FUTEX_CMD_MASK) != FUTEX_WAKE_OP) {
        return DefaultSyscalls().futex(word, op, value, timeout, word2, value3);
    }
    if (kAfter) DefaultSyscalls().futex(word, op, value, timeout, word2, value3);
    ::raise(SIGKILL);
    return -1;
}

TEST_F(DyingWaiterTest, SetterKilledAtItsCallEitherSetOrDidNothing) {
    struct Row {
        bool manual;
        bool after;  // killed after the call (else before it)
    };
    for (const Row row : {Row{false, false}, Row{false, true}, Row{true, false}, Row{true, true}}) {
        SCOPED_TRACE(std::string(row.manual ? "manual-reset" : "auto-reset") +
                     (row.after ? ", killed after the call" : ", killed before the call"));
        HANDLE event = CreateEventA(nullptr, row.manual, FALSE, "Dying");
        ASSERT_NE(event, nullptr);
        std::atomic<pid_t> tid{0};
        std::atomic<DWORD> result{WAIT_FAILED};
        std::atomic<bool> done{false};
        std::thread sleeper([&] {
            tid = ThreadId();
            result = WaitForSingleObject(event, 30000);
            done = true;
        });
        while (tid.load() == 0) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(AwaitAsleep({tid.load()}));

        const pid_t setter = Spawn([row] {
            HANDLE theirs = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Dying");
            if (theirs == nullptr) return 1;
            Sys().futex = row.after ? DieAtTheSet<true> : DieAtTheSet<false>;
            SetEvent(theirs);
            return 2;  // the set made no call
        });
        EXPECT_EQ(WaitChild(setter), -1) << "the setter was not killed at its call";

        if (row.after) {
            // The call set the event and woke the sleeper: nobody else needs to come.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!done.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_TRUE(done.load()) << "the sleeper was left asleep by its dead setter";
            EXPECT_EQ(WaitForSingleObject(event, 0), row.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
                << "a signal was doubled or lost";
        } else {
            // Nothing was done: the event is not set and the sleeper sleeps on, for the next set.
            EXPECT_TRUE(AwaitAsleep({tid.load()}));
            EXPECT_FALSE(done.load());
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "half a set was done";
            ASSERT_TRUE(SetEvent(event));
        }
        sleeper.join();
        EXPECT_EQ(result.load(), WAIT_OBJECT_0);
        if (!row.manual) {
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "a signal was doubled";
        }
        CloseHandle(event);
    }
}

// A futex call that fails with the errno `Fault::error` on every wait.
struct Fault {
    static inline int error = 0;
    static inline std::atomic<int> waits{0};
    static long Futex(uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                      uint32_t* word2, uint32_t value3) {
        if ((op & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET && waits.fetch_add(1) < 3) {
            errno = error;
            return -1;
        }
        return DefaultSyscalls().futex(word, op, value, timeout, word2, value3);
    }
};

TEST_F(DyingWaiterTest, FutexErrorsAreNamedOneByOne) {
    struct Row {
        int error;
        DWORD result;
        DWORD last_error;
    };
    // EINTR and EAGAIN: look again and go on sleeping (here: to the time-out); ETIMEDOUT: the
    // time is up; anything else: the wait fails and says why.
    const Row rows[] = {{EINTR, WAIT_TIMEOUT, 0},
                        {EAGAIN, WAIT_TIMEOUT, 0},
                        {ETIMEDOUT, WAIT_TIMEOUT, 0},
                        {EFAULT, WAIT_FAILED, ERROR_NOACCESS},
                        {EINVAL, WAIT_FAILED, ERROR_INVALID_PARAMETER},
                        {ENOSYS, WAIT_FAILED, ERROR_GEN_FAILURE}};
    for (const bool manual : {false, true}) {
        HANDLE event = CreateEventA(nullptr, manual, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(manual ? "manual " : "auto ") + std::to_string(row.error));
            Fault::error = row.error;
            Fault::waits = 0;
            const auto real = Sys().futex;
            Sys().futex = Fault::Futex;
            SetLastError(0);
            const DWORD result = WaitForSingleObject(event, 200);
            const DWORD last_error = GetLastError();
            Sys().futex = real;
            EXPECT_EQ(result, row.result);
            if (row.result == WAIT_FAILED) {
                EXPECT_EQ(last_error, row.last_error);
            }
            // The failed wait left nothing behind: a set goes to the next wait.
            ASSERT_TRUE(SetEvent(event));
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
            ResetEvent(event);
        }
        CloseHandle(event);
    }
}

}  // namespace
}  // namespace win32::testing
