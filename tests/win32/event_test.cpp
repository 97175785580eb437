// SPDX-License-Identifier: MIT
// Events under load: across processes, between many threads, while handles close, and
// while waiters sleep.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/win32/test_support.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using namespace std::chrono_literals;
using EventTest = StoreTest;

TEST_F(EventTest, AutoResetPingPongAcrossProcesses) {
    constexpr int kRounds = 5000;
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "Session\\1\\$PingName$");
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "Session\\1\\$PongName$");
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64,
                                        "Session\\1\\$CountName$");
    ASSERT_TRUE(ping && pong && mapping);
    auto* count = static_cast<volatile int*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(count, nullptr);

    const pid_t child = Spawn([] {
        HANDLE their_ping = OpenEventA(SYNCHRONIZE, FALSE, "$PingName$");
        HANDLE their_pong = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\$PongName$");
        HANDLE their_mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "$CountName$");
        if (!their_ping || !their_pong || !their_mapping) return 1;
        auto* shared =
            static_cast<volatile int*>(MapViewOfFile(their_mapping, FILE_MAP_WRITE, 0, 0, 0));
        if (shared == nullptr) return 2;
        for (int i = 0; i < kRounds; ++i) {
            if (WaitForSingleObject(their_ping, 30000) != WAIT_OBJECT_0) return 3;
            if (*shared != 2 * i) return 4;  // the parent's write is visible
            *shared = 2 * i + 1;
            if (!SetEvent(their_pong)) return 5;
        }
        // Every signal was taken exactly once: none is left over.
        return WaitForSingleObject(their_ping, 0) == WAIT_TIMEOUT ? 0 : 6;
    });
    for (int i = 0; i < kRounds; ++i) {
        *count = 2 * i;
        ASSERT_TRUE(SetEvent(ping));
        ASSERT_EQ(WaitForSingleObject(pong, 30000), WAIT_OBJECT_0) << "round " << i;
        ASSERT_EQ(*count, 2 * i + 1) << "round " << i;
    }
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(WaitForSingleObject(pong, 0), WAIT_TIMEOUT);
    UnmapViewOfFile(const_cast<int*>(count));
    CloseHandle(mapping);
    CloseHandle(pong);
    CloseHandle(ping);
}

TEST_F(EventTest, AutoResetSignalsAreNeitherLostNorDoubledAmongManyThreads) {
    // One token circulates: a setter takes `ack`, sets `work`; a consumer takes `work`,
    // counts it, sets `ack`. The event is thus never set while signalled, so every set
    // must release exactly one waiter: the count must come out exact, and a lost wake-up
    // shows as a stall.
    constexpr int kSetters = 4;
    constexpr int kConsumers = 8;
    constexpr int kSignals = 20000;
    HANDLE work = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE ack = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_TRUE(work && ack);
    std::atomic<int> claimed{0};
    std::atomic<int> consumed{0};
    std::atomic<bool> failed{false};
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto timed_out = [&] { return std::chrono::steady_clock::now() > deadline; };

    std::vector<std::thread> threads;
    for (int s = 0; s < kSetters; ++s) {
        threads.emplace_back([&] {
            while (!timed_out()) {
                const DWORD r = WaitForSingleObject(ack, 20);
                if (r == WAIT_TIMEOUT) continue;
                if (r != WAIT_OBJECT_0) {
                    failed = true;
                    return;
                }
                if (claimed.fetch_add(1) >= kSignals) {
                    SetEvent(ack);  // hand the token on so the other setters see the end
                    return;
                }
                SetEvent(work);
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            while (consumed.load() < kSignals && !timed_out()) {
                const DWORD r = WaitForSingleObject(work, 20);
                if (r == WAIT_TIMEOUT) continue;
                if (r != WAIT_OBJECT_0) {
                    failed = true;
                    return;
                }
                consumed.fetch_add(1);
                SetEvent(ack);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(failed);
    EXPECT_FALSE(timed_out()) << "stalled: a wake-up was lost";
    EXPECT_EQ(consumed.load(), kSignals);
    EXPECT_EQ(WaitForSingleObject(work, 0), WAIT_TIMEOUT) << "a signal was left over";
    EXPECT_EQ(WaitForSingleObject(ack, 0), WAIT_OBJECT_0) << "the token was lost";
    EXPECT_EQ(WaitForSingleObject(ack, 0), WAIT_TIMEOUT) << "the token was doubled";
    CloseHandle(work);
    CloseHandle(ack);
}

TEST_F(EventTest, ManualResetReleasesEveryWaiterUntilReset) {
    constexpr int kWaiters = 8;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Manual");
    ASSERT_NE(event, nullptr);
    std::atomic<int> released{0};
    std::atomic<int> started{0};
    std::vector<pid_t> tids(kWaiters, 0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            // Half through the creating handle, half through handles of their own.
            HANDLE own = i % 2 ? OpenEventA(SYNCHRONIZE, FALSE, "Manual") : nullptr;
            tids[static_cast<size_t>(i)] = ThreadId();
            ++started;
            if (WaitForSingleObject(own ? own : event, 60000) == WAIT_OBJECT_0) ++released;
            if (own) CloseHandle(own);
        });
    }
    while (started.load() < kWaiters) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(AwaitAsleep(tids));
    ASSERT_TRUE(SetEvent(event));
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(released.load(), kWaiters);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "still signalled";
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// A thread remembers the events it used lately with the handles it used, and then skips the
// handle table: what it remembers must answer as the table would.
TEST_F(EventTest, WhatAThreadRemembersOfAHandleFollowsTheHandle) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Remembered");
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(SetEvent(event));
    ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

    // Each handle's rights, though its thread used it a moment ago.
    HANDLE wait_only = OpenEventA(SYNCHRONIZE, FALSE, "Remembered");
    HANDLE set_only = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Remembered");
    ASSERT_NE(wait_only, nullptr);
    ASSERT_NE(set_only, nullptr);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(SetEvent(set_only));
        EXPECT_EQ(WaitForSingleObject(wait_only, 0), WAIT_OBJECT_0);
        SetLastError(0);
        EXPECT_FALSE(SetEvent(wait_only));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(WaitForSingleObject(set_only, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    CloseHandle(wait_only);
    CloseHandle(set_only);

    // The child's copy of the handle is no handle.
    EXPECT_EQ(WaitChild(Spawn([&] {
                  SetLastError(0);
                  if (SetEvent(event) || GetLastError() != ERROR_INVALID_HANDLE) return 1;
                  if (WaitForSingleObject(event, 0) != WAIT_FAILED) return 2;
                  return GetLastError() == ERROR_INVALID_HANDLE ? 0 : 3;
              })),
              0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the child set it";

    // More events than a thread keeps at hand, used in turn: each signal reaches its own.
    std::vector<HANDLE> events;
    for (int i = 0; i < 9; ++i) {
        events.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        ASSERT_NE(events.back(), nullptr);
    }
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < events.size(); i += 2) ASSERT_TRUE(SetEvent(events[i]));
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(WaitForSingleObject(events[i], 0), i % 2 == 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
                << "event " << i << " round " << round;
        }
    }
    for (HANDLE e : events) CloseHandle(e);

    // Closed, the handle is invalid and the name is gone, though its thread used it last.
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(CloseHandle(event));
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Remembered"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Its value given to another event: that one is what a set and a wait find.
    HANDLE reused = nullptr;
    for (int i = 0; i < 1000 && reused == nullptr; ++i) {
        HANDLE other = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(other, nullptr);
        if (other == event) {
            reused = other;
        } else {
            CloseHandle(other);
        }
    }
    ASSERT_EQ(reused, event) << "the handle value was never given out again";
    EXPECT_EQ(WaitForSingleObject(reused, 0), WAIT_TIMEOUT) << "the old event's signal";
    ASSERT_TRUE(SetEvent(reused));
    EXPECT_EQ(WaitForSingleObject(reused, 0), WAIT_OBJECT_0);
    CloseHandle(reused);
}

// A thread's own destructors run at its end, some after the layer's thread state is gone; a
// set or a wait from one of them still works and leaves nothing behind.
struct SignalAtThreadEnd {
    HANDLE event = nullptr;
    ~SignalAtThreadEnd() {
        if (event == nullptr) return;
        SetEvent(event);
        WaitForSingleObject(event, 0);
        SetEvent(event);
    }
};

TEST_F(EventTest, ASetFromAThreadsLastDestructorArrives) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "AtThreadEnd");
    ASSERT_NE(event, nullptr);
    // As many events used before as the thread keeps at hand, and then some.
    std::vector<HANDLE> used;
    for (int i = 0; i < 6; ++i) {
        used.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        ASSERT_NE(used.back(), nullptr);
    }
    std::thread([event, &used] {
        thread_local SignalAtThreadEnd at_end;  // made before the layer's state of the thread
        at_end.event = event;
        for (HANDLE h : used) {
            SetEvent(h);
            WaitForSingleObject(h, 0);
        }
    }).join();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The events the thread used before are whole.
    for (HANDLE h : used) {
        EXPECT_TRUE(SetEvent(h));
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(CloseHandle(h));
    }
    ASSERT_TRUE(CloseHandle(event));
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "AtThreadEnd"), nullptr) << "it outlived its handles";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

double ThreadCpuMilliseconds() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

TEST_F(EventTest, TimedWaitSleepsForItsWholeTimeWithoutBurningCpu) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    double cpu = 0;
    std::chrono::steady_clock::duration elapsed{};
    DWORD result = 0;
    std::thread waiter([&] {
        const double cpu_start = ThreadCpuMilliseconds();
        const auto start = std::chrono::steady_clock::now();
        result = WaitForSingleObject(event, 300);
        elapsed = std::chrono::steady_clock::now() - start;
        cpu = ThreadCpuMilliseconds() - cpu_start;
    });
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(cpu, 50.0) << "a blocked waiter should sleep, not spin";
    CloseHandle(event);
}

void IgnoreSignal(int) {}

TEST_F(EventTest, SignalsDeliveredToAWaiterNeitherEndNorLengthenTheWait) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: the futex wait sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);

    std::atomic<pid_t> tid{0};
    std::atomic<bool> first_done{false};
    DWORD timed = 0, signalled = 0;
    std::chrono::steady_clock::duration elapsed{};
    std::thread waiter([&] {
        tid = ThreadId();
        const auto start = std::chrono::steady_clock::now();
        timed = WaitForSingleObject(event, 300);
        elapsed = std::chrono::steady_clock::now() - start;
        first_done = true;
        signalled = WaitForSingleObject(event, 60000);
    });
    while (tid.load() == 0) std::this_thread::yield();
    // Each signal reaches the first wait asleep (as long as it lasts).
    for (int i = 0; i < 5 && !first_done; ++i) {
        AwaitAsleep({tid.load()}, 1s);
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(20ms);  // spread over the wait, not to order anything
    }
    while (!first_done) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(AwaitAsleep({tid.load()}));  // in the second wait
    pthread_kill(waiter.native_handle(), SIGUSR1);
    ASSERT_TRUE(SetEvent(event));
    waiter.join();
    EXPECT_EQ(timed, WAIT_TIMEOUT);
    EXPECT_GE(elapsed, 300ms);
    EXPECT_EQ(signalled, WAIT_OBJECT_0);
    CloseHandle(event);
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace win32::testing
