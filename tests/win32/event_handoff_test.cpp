// SPDX-License-Identifier: MIT
// Events that hand over: what SetEvent gives to waiters already asleep, in threads and in
// other processes, and what waiters that die take with them (nothing).
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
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

pid_t ThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Waits up to `timeout` for `count` to reach `expected`.
bool AwaitCount(const std::atomic<int>& count, int expected, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count.load() < expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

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

TEST_F(EventHandoffTest, MoreSleepersThanSlotsAreAllReleased) {
    // The event has 32 waiter slots; the waiters beyond them wait all the same.
    constexpr int kSleepers = 40;
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual-reset" : "auto-reset");
        HANDLE event = CreateEventA(nullptr, manual, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        std::atomic<int> released{0};
        std::vector<std::thread> sleepers;
        for (int i = 0; i < kSleepers; ++i) {
            sleepers.emplace_back([&] {
                if (WaitForSingleObject(event, 30000) == WAIT_OBJECT_0) ++released;
            });
        }
        std::this_thread::sleep_for(200ms);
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

// A waiter that slept keeps its slot, its lock held, for its next wait on the event. Whatever
// becomes of the waiter afterwards (idle, ended, killed), the slot takes no signal meant for
// others and the slot's lock is never another waiter's.
enum class Keeper { kIdleThread, kEndedThread, kKilledProcess };

struct KeptSlotCase {
    const char* label;
    bool manual;
    Keeper keeper;
};

class KeptSlotTest : public StoreTest, public ::testing::WithParamInterface<KeptSlotCase> {};

TEST_P(KeptSlotTest, ASlotKeptBetweenWaitsTakesNothingMeantForOthers) {
    const KeptSlotCase& c = GetParam();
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
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the set went to the kept slot";
    if (c.manual) {
        ASSERT_TRUE(ResetEvent(event));
    } else {
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    }

    // New sleepers, beside the idle keeper once more: each set releases one of them at a time
    // (or a manual set all), so no two of them share a slot.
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
    Events, KeptSlotTest,
    ::testing::Values(KeptSlotCase{"AutoIdleThread", false, Keeper::kIdleThread},
                      KeptSlotCase{"AutoEndedThread", false, Keeper::kEndedThread},
                      KeptSlotCase{"AutoKilledProcess", false, Keeper::kKilledProcess},
                      KeptSlotCase{"ManualIdleThread", true, Keeper::kIdleThread},
                      KeptSlotCase{"ManualEndedThread", true, Keeper::kEndedThread},
                      KeptSlotCase{"ManualKilledProcess", true, Keeper::kKilledProcess}),
    [](const ::testing::TestParamInfo<KeptSlotCase>& param) {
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
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (released[0] + released[1] == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(released[0] + released[1], 1) << "the signal was swallowed by the dead waiter";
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

TEST_F(DyingWaiterTest, GrantOfASleeperKilledBeforeItWokeGoesToTheNextWait) {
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

TEST_F(DyingWaiterTest, SleeperKilledOutrightTakesNothingAndCostsNothingLater) {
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
        // And the dead waiter's slot is gone: later sets wake nobody.
        Syscalls& sys = Sys();
        static std::atomic<int>* counter = nullptr;
        std::atomic<int> count{0};
        counter = &count;
        const auto real_futex = sys.futex;
        sys.futex = [](uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                       uint32_t* word2, uint32_t value3) -> long {
            if ((op & FUTEX_CMD_MASK) == FUTEX_WAKE) counter->fetch_add(1);
            return DefaultSyscalls().futex(word, op, value, timeout, word2, value3);
        };
        for (int i = 0; i < 100; ++i) {
            SetEvent(event);
            ResetEvent(event);
        }
        sys.futex = real_futex;
        EXPECT_EQ(count.load(), 0) << "SetEvent kept waking a dead waiter";
        CloseHandle(event);
    }
}

TEST_F(DyingWaiterTest, GrantsEqualReleasesWhileWaitersAreKilled) {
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

// A futex call that kills its own process at the first wake-up, before the kernel is asked:
// a setter that dies once it has given the signal and before it wakes the sleeper.
long DieBeforeWaking(uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                     uint32_t* word2, uint32_t value3) {
    if ((op & FUTEX_CMD_MASK) == FUTEX_WAKE) ::raise(SIGKILL);
    return DefaultSyscalls().futex(word, op, value, timeout, word2, value3);
}

TEST_F(DyingWaiterTest, SetterKilledBeforeItsWakeUpStillReleasesTheSleeper) {
    for (const auto& [manual, next_sets] :
         {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
        SCOPED_TRACE(std::string(manual ? "manual-reset" : "auto-reset") +
                     (next_sets ? ", then a set" : ", then a wait"));
        HANDLE event = CreateEventA(nullptr, manual, FALSE, "Dying");
        ASSERT_NE(event, nullptr);
        std::atomic<pid_t> tid{0};
        std::atomic<DWORD> result{WAIT_FAILED};
        std::atomic<bool> done{false};
        // Only a wake-up ends this wait within the 20 s looked at below.
        std::thread sleeper([&] {
            tid = ThreadId();
            result = WaitForSingleObject(event, 30000);
            done = true;
        });
        while (tid.load() == 0) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(AwaitAsleep({tid.load()}));

        const pid_t setter = Spawn([] {
            HANDLE theirs = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Dying");
            if (theirs == nullptr) return 1;
            Sys().futex = DieBeforeWaking;
            SetEvent(theirs);
            return 2;  // the set made no wake-up
        });
        EXPECT_EQ(WaitChild(setter), -1) << "the setter was not killed in its wake-up";

        // The next look at the event, as a restarted peer makes, wakes the sleeper. The signal
        // was given to it, so a wait does not find it here (auto-reset); a manual-reset event
        // stays set. A set gives one more signal, which stays.
        if (next_sets) {
            ASSERT_TRUE(SetEvent(event));
        } else {
            EXPECT_EQ(WaitForSingleObject(event, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        const bool released_in_time = done.load();
        sleeper.join();
        EXPECT_TRUE(released_in_time) << "the sleeper never learnt that the signal was its own";
        EXPECT_EQ(result.load(), WAIT_OBJECT_0);
        if (!manual) {
            EXPECT_EQ(WaitForSingleObject(event, 0), next_sets ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
                << "a signal was doubled or lost";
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
