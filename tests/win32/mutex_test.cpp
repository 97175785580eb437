// SPDX-License-Identifier: MIT
// Mutexes: ownership by threads, recursion, and abandonment by threads that end and by
// processes that die, as waiters and sleepers see it.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/win32/test_support.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using namespace std::chrono_literals;
using MutexTest = StoreTest;

TEST_F(MutexTest, OwnerWaitsNestAndEachReleaseUndoesOne) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "Nested");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    // Held three times: another thread gets it only after the third release.
    for (int release = 0; release < 3; ++release) {
        EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(mutex, 20); }), WAIT_TIMEOUT);
        ASSERT_TRUE(ReleaseMutex(mutex)) << "release " << release;
    }
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    // Owned by another thread now: not ours to release.
    std::atomic<int> stage{0};
    std::thread owner([&] {
        if (WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) return;
        stage = 1;
        while (stage != 2) std::this_thread::sleep_for(1ms);
        ReleaseMutex(mutex);
    });
    while (stage != 1) std::this_thread::sleep_for(1ms);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    stage = 2;
    owner.join();
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_F(MutexTest, HandlesOfOneProcessShareOwnership) {
    HANDLE created = CreateMutexA(nullptr, FALSE, "Shared");
    HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, "Shared");
    HANDLE again = CreateMutexA(nullptr, TRUE, "Shared");  // exists: ownership not taken
    ASSERT_TRUE(created && opened && again);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(again));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    ASSERT_EQ(WaitForSingleObject(created, 0), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(again));  // any handle, no access right needed
    EXPECT_TRUE(ReleaseMutex(opened));
    EXPECT_FALSE(ReleaseMutex(created));
    // Another thread takes it through any handle and ends holding it.
    EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(again, 0); }), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(created, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(opened));
    CloseHandle(again);
    CloseHandle(opened);
    CloseHandle(created);
}

TEST_F(MutexTest, ThreadThatEndsHoldingItAbandonsItOnce) {
    for (const bool asleep : {false, true}) {
        SCOPED_TRACE(asleep ? "a sleeper waits meanwhile" : "taken after the end");
        HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
        ASSERT_NE(mutex, nullptr);
        std::atomic<bool> taken{false};
        const pid_t main_tid = ::gettid();
        std::thread owner([&] {
            if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return;
            WaitForSingleObject(mutex, 0);  // held twice: ending abandons it all the same
            taken = true;
            if (asleep) AwaitAsleep({main_tid});
        });
        while (!taken) std::this_thread::sleep_for(1ms);
        if (!asleep) owner.join();
        EXPECT_EQ(WaitForSingleObject(mutex, 10000), WAIT_ABANDONED);
        if (asleep) owner.join();
        // Ours now, once: the later waits are plain.
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(OnOtherThread([&] {
                      const DWORD r = WaitForSingleObject(mutex, 0);
                      ReleaseMutex(mutex);
                      return r;
                  }),
                  WAIT_OBJECT_0);
        CloseHandle(mutex);
    }
}

// How the owning child process ends.
enum class Death { kSigkill, kExit, kSigkillWithThreads };

struct DeathCase {
    const char* label;
    Death death;
    bool sleeper;  // whether the parent is already asleep on the mutex when the child dies
};

class MutexDeathTest : public StoreTest, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(MutexDeathTest, OwnerProcessDeathAbandonsTheMutex) {
    const DeathCase& c = GetParam();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Session\\1\\Owned");
    ASSERT_NE(mutex, nullptr);
    Signal owns;
    Signal go;  // the parent's word to a child that exits by itself
    const pid_t child = Spawn([&] {
        HANDLE theirs = OpenMutexA(SYNCHRONIZE, FALSE, "Owned");
        if (theirs == nullptr) return 1;
        std::vector<std::thread> others;
        if (c.death == Death::kSigkillWithThreads) {
            // The owner is one thread among several, all of them blocked.
            for (int i = 0; i < 3; ++i) {
                others.emplace_back([] { std::this_thread::sleep_for(120s); });
            }
        }
        if (WaitForSingleObject(theirs, 10000) != WAIT_OBJECT_0) return 2;
        owns.Notify();
        if (c.death == Death::kExit) {
            if (c.sleeper) go.Await();
            ::_exit(0);
        }
        LingerUntilKilled();
    });
    ASSERT_EQ(owns.Await(), 'k');
    if (c.death != Death::kExit || c.sleeper) {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);  // the child still holds it
    }
    auto end_child = [&] {
        if (c.death != Death::kExit) ::kill(child, SIGKILL);
        if (c.death == Death::kExit && c.sleeper) go.Notify();
        WaitChild(child);
    };
    if (!c.sleeper) end_child();
    std::atomic<DWORD> result{0xDEAD};
    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
        waiter_tid = ::gettid();
        result = WaitForSingleObject(mutex, 30000);
    });
    if (c.sleeper) {
        while (waiter_tid == 0) std::this_thread::yield();
        ASSERT_TRUE(AwaitAsleep({waiter_tid.load()}));
        end_child();
    }
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_ABANDONED);
    // The waiting thread ended holding it: abandoned again, this time by a thread.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    // Another process finds it plain.
    EXPECT_EQ(WaitChild(Spawn([] {
                  HANDLE theirs = OpenMutexA(SYNCHRONIZE, FALSE, "Owned");
                  if (theirs == nullptr) return 1;
                  if (WaitForSingleObject(theirs, 0) != WAIT_OBJECT_0) return 2;
                  return ReleaseMutex(theirs) ? 0 : 3;
              })),
              0);
    CloseHandle(mutex);
}

INSTANTIATE_TEST_SUITE_P(Deaths, MutexDeathTest,
                         ::testing::Values(DeathCase{"KilledThenWaited", Death::kSigkill, false},
                                           DeathCase{"KilledUnderASleeper", Death::kSigkill, true},
                                           DeathCase{"ExitedThenWaited", Death::kExit, false},
                                           DeathCase{"ExitedUnderASleeper", Death::kExit, true},
                                           DeathCase{"KilledAmongThreadsUnderASleeper",
                                                     Death::kSigkillWithThreads, true}),
                         [](const ::testing::TestParamInfo<DeathCase>& param) {
                             return std::string(param.param.label);
                         });

TEST_F(MutexTest, OwnershipOutlivesTheLastHandleOfTheOwner) {
    // The owner closes every handle it has while it holds the mutex, then ends: the kernel
    // must still find the mutex to mark it abandoned (and this process must not crash).
    HANDLE mine = CreateMutexA(nullptr, FALSE, "Closed");
    ASSERT_NE(mine, nullptr);
    std::thread owner([] {
        HANDLE theirs = OpenMutexA(SYNCHRONIZE, FALSE, "Closed");
        if (theirs == nullptr || WaitForSingleObject(theirs, 0) != WAIT_OBJECT_0) return;
        CloseHandle(theirs);
        // Still the owner: a handle opened anew releases and takes it again.
        HANDLE reopened = OpenMutexA(SYNCHRONIZE, FALSE, "Closed");
        if (reopened == nullptr || !ReleaseMutex(reopened)) return;
        if (WaitForSingleObject(reopened, 0) != WAIT_OBJECT_0) return;
        CloseHandle(reopened);
    });
    owner.join();
    EXPECT_EQ(WaitForSingleObject(mine, 1000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mine));
    CloseHandle(mine);
}

TEST_F(MutexTest, AbandonedMutexWithoutHandlesLeavesNoName) {
    // Its mapping stays for the kernel to find, but the name goes with the last handle.
    std::thread owner([] {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, "Gone");
        if (mutex != nullptr) CloseHandle(mutex);
    });
    owner.join();
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Gone"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE fresh = CreateMutexA(nullptr, FALSE, "Gone");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(fresh));
    CloseHandle(fresh);
}

TEST_F(MutexTest, ExcludesAcrossProcessesAndThreads) {
    constexpr int kProcesses = 4;
    constexpr int kThreads = 3;
    constexpr int kRounds = 3000;
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "Counter");
    ASSERT_NE(mapping, nullptr);
    auto* counter = static_cast<volatile long*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(counter, nullptr);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(Spawn([] {
            HANDLE mutex = CreateMutexA(nullptr, FALSE, "Guard");
            HANDLE theirs = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "Counter");
            if (mutex == nullptr || theirs == nullptr) return 1;
            auto* shared =
                static_cast<volatile long*>(MapViewOfFile(theirs, FILE_MAP_WRITE, 0, 0, 0));
            if (shared == nullptr) return 2;
            std::atomic<bool> failed{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    for (int i = 0; i < kRounds; ++i) {
                        if (WaitForSingleObject(mutex, 30000) != WAIT_OBJECT_0) failed = true;
                        // Read, pause, write: a second holder would lose increments.
                        const long seen = shared[0];
                        if (i % 64 == 0) std::this_thread::yield();
                        shared[0] = seen + 1;
                        if (!ReleaseMutex(mutex)) failed = true;
                    }
                });
            }
            for (std::thread& t : threads) t.join();
            return failed ? 3 : 0;
        }));
    }
    for (const pid_t child : children) EXPECT_EQ(WaitChild(child, 120s), 0);
    EXPECT_EQ(counter[0], long{kProcesses} * kThreads * kRounds);
    UnmapViewOfFile(const_cast<long*>(counter));
    CloseHandle(mapping);
}

TEST_F(MutexTest, ForkedChildHasNoHandlesButOpensByName) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "Forked");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitChild(Spawn([&] {
                  // A mutex the child makes owned, its first call, is the child's.
                  HANDLE made = CreateMutexA(nullptr, TRUE, nullptr);
                  if (made == nullptr) return 8;
                  if (WaitForSingleObject(made, 0) != WAIT_OBJECT_0) return 9;
                  if (!ReleaseMutex(made) || !ReleaseMutex(made)) return 10;
                  if (ReleaseMutex(made) || GetLastError() != ERROR_NOT_OWNER) return 11;
                  // The parent's handles are not the child's.
                  SetLastError(0);
                  if (WaitForSingleObject(mutex, 0) != WAIT_FAILED) return 1;
                  if (GetLastError() != ERROR_INVALID_HANDLE) return 2;
                  if (ReleaseMutex(mutex) || GetLastError() != ERROR_INVALID_HANDLE) return 3;
                  if (CloseHandle(mutex) || GetLastError() != ERROR_INVALID_HANDLE) return 4;
                  // By name it finds the parent's mutex, still owned by the parent's thread.
                  HANDLE own = OpenMutexA(SYNCHRONIZE, FALSE, "Forked");
                  if (own == nullptr) return 5;
                  if (WaitForSingleObject(own, 0) != WAIT_TIMEOUT) return 6;
                  if (ReleaseMutex(own) || GetLastError() != ERROR_NOT_OWNER) return 7;
                  return 0;
              })),
              0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// A fork() child's one thread is a copy of the parent's that forked, with what that thread
// owned on record: ending it (its destructors run) abandons nothing of the parent's.
TEST_F(MutexTest, ForkedChildThatEndsLeavesTheParentsMutexesAlone) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime crashes in pthread_exit in a fork() child";
#endif
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "ForkedOwner");
    ASSERT_NE(mutex, nullptr);
    std::thread owner([&] {
        if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return;
        const pid_t child = Spawn([]() -> int {
            // The last thread: its destructors run, then exit(0), which ends at once rather
            // than look for leaks among the copies of the parent's other threads' memory.
            std::atexit([] { ::_exit(0); });
            ::pthread_exit(nullptr);
        });
        EXPECT_EQ(WaitChild(child), 0);
        EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(mutex, 0); }), WAIT_TIMEOUT)
            << "the child released the parent's mutex";
        EXPECT_TRUE(ReleaseMutex(mutex));
    });
    owner.join();
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "abandoned by the child";
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// A thread that used a mutex through a handle goes on through that handle without the
// handle table; what it remembers must follow the handle: closed, its value given to another
// object, its rights, a fork() child.
TEST_F(MutexTest, WhatAThreadRemembersOfAHandleFollowsTheHandle) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Remembered");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(mutex));
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);

    // The child's copy of the parent's handle is no handle, and the mutex stays the parent's.
    EXPECT_EQ(WaitChild(Spawn([&] {
                  SetLastError(0);
                  if (ReleaseMutex(mutex) || GetLastError() != ERROR_INVALID_HANDLE) return 1;
                  if (WaitForSingleObject(mutex, 0) != WAIT_FAILED) return 2;
                  if (GetLastError() != ERROR_INVALID_HANDLE) return 3;
                  HANDLE own = OpenMutexA(SYNCHRONIZE, FALSE, "Remembered");
                  if (own == nullptr || WaitForSingleObject(own, 0) != WAIT_TIMEOUT) return 4;
                  return 0;
              })),
              0);
    ASSERT_TRUE(ReleaseMutex(mutex));

    // A handle without SYNCHRONIZE, once used to release, still may not wait.
    HANDLE modify_only = OpenMutexA(MUTEX_MODIFY_STATE, FALSE, "Remembered");
    ASSERT_NE(modify_only, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(modify_only));
    EXPECT_EQ(WaitForSingleObject(modify_only, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ReleaseMutex(modify_only));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(modify_only);

    // Closed, the handle is invalid, though its thread used it a moment ago.
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(mutex));
    ASSERT_TRUE(CloseHandle(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Its value given to an event: the event is what a wait finds.
    HANDLE reused = nullptr;
    std::vector<HANDLE> others;
    for (int i = 0; i < 1000 && reused == nullptr; ++i) {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        if (event == mutex) {
            reused = event;
        } else {
            CloseHandle(event);
        }
    }
    ASSERT_EQ(reused, mutex) << "the handle value was never given out again";
    EXPECT_EQ(WaitForSingleObject(reused, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(reused));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(reused);
}

// A thread keeps its first mutexes' entries in its record itself and the others in a vector
// beside them; adding and dropping entries moves those. Through all of it each mutex keeps
// its own count.
TEST_F(MutexTest, ManyMutexesOfOneThreadEachKeepTheirCount) {
    constexpr size_t kMutexes = 7;
    std::vector<HANDLE> mutexes;
    std::vector<int> held(kMutexes, 0);
    auto take = [&](size_t i, DWORD milliseconds) {
        ASSERT_EQ(WaitForSingleObject(mutexes[i], milliseconds), WAIT_OBJECT_0) << "mutex " << i;
        ++held[i];
    };
    // Each new mutex is made, some taken as they are made, while the thread's last take was
    // of an older one, which it then takes again: an addition may have moved that one's entry.
    size_t last = 0;
    for (size_t i = 0; i < kMutexes; ++i) {
        mutexes.push_back(CreateMutexA(nullptr, i % 3 == 0, nullptr));
        ASSERT_NE(mutexes.back(), nullptr);
        if (i % 3 == 0) ++held[i];
        if (i > 0) take(last, INFINITE);
        take(i, i % 2 == 0 ? INFINITE : 0);
        last = i / 2;
        take(last, INFINITE);
    }
    // Mutexes used and let go, then closed: their entries go, the others' move.
    for (size_t round = 0; round < 3; ++round) {
        HANDLE passing = CreateMutexA(nullptr, FALSE, nullptr);
        ASSERT_NE(passing, nullptr);
        ASSERT_EQ(WaitForSingleObject(passing, INFINITE), WAIT_OBJECT_0);
        take(kMutexes - 1 - round, INFINITE);
        ASSERT_TRUE(ReleaseMutex(passing));
        ASSERT_TRUE(CloseHandle(passing));
        take(round, 0);
    }
    for (size_t i = 0; i < kMutexes; ++i) {
        for (int n = 0; n < held[i]; ++n) {
            EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(mutexes[i], 0); }),
                      WAIT_TIMEOUT)
                << "mutex " << i << " before release " << n;
            ASSERT_TRUE(ReleaseMutex(mutexes[i])) << "mutex " << i << " release " << n;
        }
        SetLastError(0);
        EXPECT_FALSE(ReleaseMutex(mutexes[i])) << "mutex " << i;
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
        EXPECT_EQ(OnOtherThread([&] {
                      const DWORD r = WaitForSingleObject(mutexes[i], 0);
                      if (r == WAIT_OBJECT_0) ReleaseMutex(mutexes[i]);
                      return r;
                  }),
                  WAIT_OBJECT_0)
            << "mutex " << i;
    }
    for (HANDLE mutex : mutexes) CloseHandle(mutex);
}

// A thread remembers few handles of all kinds together: events used meanwhile push out its
// mutexes' handles, and the counts of those mutexes stay what they were.
TEST_F(MutexTest, EventsUsedMeanwhileLeaveTheMutexesCountsAlone) {
    HANDLE first = CreateMutexA(nullptr, TRUE, nullptr);
    HANDLE second = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);  // count 2
    ASSERT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);        // count 1
    std::vector<HANDLE> events;
    for (int i = 0; i < 8; ++i) {
        events.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        ASSERT_NE(events.back(), nullptr);
        ASSERT_TRUE(SetEvent(events.back()));
        ASSERT_EQ(WaitForSingleObject(events.back(), 0), WAIT_OBJECT_0);
        // An event's handle is no mutex's, remembered or not.
        EXPECT_FALSE(ReleaseMutex(events.back()));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    auto taken_elsewhere = [](HANDLE mutex) {
        return OnOtherThread([&] {
            const DWORD r = WaitForSingleObject(mutex, 0);
            if (r == WAIT_OBJECT_0) ReleaseMutex(mutex);
            return r;
        });
    };
    // Alternating between the two, as the thread's last mutex changes each time.
    ASSERT_TRUE(ReleaseMutex(first));
    ASSERT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // count 2
    ASSERT_TRUE(ReleaseMutex(second));
    EXPECT_EQ(taken_elsewhere(first), WAIT_TIMEOUT);
    EXPECT_EQ(taken_elsewhere(second), WAIT_TIMEOUT);
    ASSERT_TRUE(ReleaseMutex(first));
    ASSERT_TRUE(ReleaseMutex(second));
    for (HANDLE mutex : {first, second}) {
        SetLastError(0);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
        EXPECT_EQ(taken_elsewhere(mutex), WAIT_OBJECT_0);
    }
    for (HANDLE event : events) CloseHandle(event);
    CloseHandle(first);
    CloseHandle(second);
}

// A thread's own destructors run at its end, some after every thread_local of the layer's
// would be gone; mutexes taken and released in one of them still count as they should.
struct TakeAndReleaseAtThreadEnd {
    std::vector<HANDLE> mutexes;
    std::atomic<int>* released = nullptr;
    ~TakeAndReleaseAtThreadEnd() {
        for (HANDLE mutex : mutexes) {
            if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return;
            if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return;
            if (!ReleaseMutex(mutex) || !ReleaseMutex(mutex)) return;
            ++*released;
        }
    }
};

TEST_F(MutexTest, TakesAndReleasesInAThreadsLastDestructorCount) {
    std::vector<HANDLE> mutexes;
    for (int i = 0; i < 4; ++i) {
        mutexes.push_back(CreateMutexA(nullptr, FALSE, nullptr));
        ASSERT_NE(mutexes.back(), nullptr);
    }
    std::atomic<int> released{0};
    std::thread([&] {
        thread_local TakeAndReleaseAtThreadEnd at_end;  // made before the layer's state
        at_end.mutexes = mutexes;
        at_end.released = &released;
        // More mutexes than the thread keeps in its record itself.
        for (HANDLE mutex : mutexes) WaitForSingleObject(mutex, INFINITE);
        for (HANDLE mutex : mutexes) ReleaseMutex(mutex);
    }).join();
    EXPECT_EQ(released.load(), 4);
    for (HANDLE mutex : mutexes) {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "left owned or abandoned";
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(mutex);
    }
}

TEST_F(MutexTest, HandleClosedByOneThreadWhileAnotherUsesItFailsCleanly) {
    for (int round = 0; round < 20; ++round) {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
        ASSERT_NE(mutex, nullptr);
        std::atomic<bool> started{false};
        DWORD last_error = 0;
        std::thread user([&] {
            for (int i = 0; i < 10000000; ++i) {
                const DWORD r = WaitForSingleObject(mutex, 0);
                started = true;
                if (r != WAIT_OBJECT_0) {
                    last_error = GetLastError();
                    return;
                }
                if (!ReleaseMutex(mutex)) {
                    last_error = GetLastError();
                    return;
                }
            }
        });
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
        ASSERT_TRUE(CloseHandle(mutex));
        user.join();
        EXPECT_EQ(last_error, ERROR_INVALID_HANDLE) << "round " << round;
    }
}

// Who held a mutex, turn by turn, as its holders record it: in memory shared by processes.
struct Turns {
    static constexpr int kTurnsEach = 2000;
    std::atomic<int> ready;
    std::atomic<bool> waiting[2];  // each holder's, from just before its wait to its take
    std::atomic<bool> done[2];     // each holder's, once it took all its turns
    std::atomic<pid_t> tid[2];
    int count;  // written by the holder only
    uint8_t owner[2 * kTurnsEach];
    bool other_waited[2 * kTurnsEach];  // whether the other holder slept in its wait then
};

// Holds the mutex about 20 us, and on until holder `other` sleeps in its wait for it or has
// finished: so that each release finds the other asleep, the case in question. (Where both
// share a CPU, or the machine is loaded, the other may otherwise not get to its wait before
// the holder is back.)
void HoldUntilTheOtherSleeps(const Turns& turns, int other) {
    const auto until = std::chrono::steady_clock::now() + 20us;
    while (std::chrono::steady_clock::now() < until) {
    }
    const auto give_up = std::chrono::steady_clock::now() + 10ms;
    while (!turns.done[other] && std::chrono::steady_clock::now() < give_up) {
        if (turns.waiting[other] && AsleepOnFutex(turns.tid[other])) return;
        std::this_thread::yield();
    }
}

// Takes `mutex` kTurnsEach times as holder `who`, holding it about 20 us each time. Holder 0
// holds it first, until holder 1 is about to wait for it.
bool TakeTurns(HANDLE mutex, Turns* turns, uint8_t who) {
    turns->tid[who] = ::gettid();
    bool holding = false;
    if (who == 0) {
        holding = WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
        turns->ready = 1;
        while (!turns->waiting[1].load()) std::this_thread::yield();
    } else {
        while (turns->ready.load() == 0) std::this_thread::yield();
    }
    for (int i = 0; i < Turns::kTurnsEach; ++i) {
        if (!holding) {
            turns->waiting[who] = true;
            if (WaitForSingleObject(mutex, 30000) != WAIT_OBJECT_0) return false;
            turns->waiting[who] = false;
        }
        holding = false;
        const int turn = turns->count++;
        turns->owner[turn] = who;
        HoldUntilTheOtherSleeps(*turns, 1 - who);
        turns->other_waited[turn] = turns->waiting[1 - who] && AsleepOnFutex(turns->tid[1 - who]);
        if (!ReleaseMutex(mutex)) return false;
    }
    turns->done[who] = true;
    return true;
}

// How often the mutex went to the other holder when it slept in its wait at the release, and
// the longest run of one holder while the other slept.
void ExpectOwnersAlternate(const Turns& turns) {
    int releases = 0;  // with the other holder waiting
    int switches = 0;
    int run = 1;
    int longest = 1;
    for (int i = 0; i + 1 < turns.count; ++i) {
        const bool switched = turns.owner[i + 1] != turns.owner[i];
        if (!turns.other_waited[i]) {
            run = 1;
            continue;
        }
        ++releases;
        if (switched) {
            ++switches;
            run = 1;
        } else {
            longest = std::max(longest, ++run);
        }
    }
    ::testing::Test::RecordProperty("releases_with_a_waiter", releases);
    ::testing::Test::RecordProperty("switches", switches);
    ::testing::Test::RecordProperty("longest_run", longest);
    ASSERT_GT(releases, Turns::kTurnsEach) << "the holders seldom waited for each other";
    EXPECT_GT(switches, releases * 9 / 10) << "of " << releases << " releases";
    EXPECT_LT(longest, 10);
}

Turns* SharedTurns() {
    void* memory =
        ::mmap(nullptr, sizeof(Turns), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : new (memory) Turns{};
}

// A released mutex goes to the thread waiting for it: two holders alternate, whether threads
// of one process or two processes.
TEST_F(MutexTest, ReleasedMutexGoesToItsWaiter) {
    for (const bool processes : {false, true}) {
        SCOPED_TRACE(processes ? "two processes" : "two threads");
        HANDLE mutex = CreateMutexA(nullptr, FALSE, "Turns");
        ASSERT_NE(mutex, nullptr);
        Turns* turns = SharedTurns();
        ASSERT_NE(turns, nullptr);
        if (processes) {
            std::vector<pid_t> children;
            for (uint8_t who = 0; who < 2; ++who) {
                children.push_back(Spawn([&, who] {
                    HANDLE theirs = OpenMutexA(SYNCHRONIZE, FALSE, "Turns");
                    return theirs != nullptr && TakeTurns(theirs, turns, who) ? 0 : 1;
                }));
            }
            for (const pid_t child : children) EXPECT_EQ(WaitChild(child, 120s), 0);
        } else {
            std::atomic<bool> ok[2] = {false, false};
            std::thread other([&] { ok[1] = TakeTurns(mutex, turns, 1); });
            ok[0] = TakeTurns(mutex, turns, 0);
            other.join();
            EXPECT_TRUE(ok[0] && ok[1]);
        }
        ASSERT_EQ(turns->count, 2 * Turns::kTurnsEach);
        ExpectOwnersAlternate(*turns);
        ::munmap(turns, sizeof(Turns));
        CloseHandle(mutex);
    }
}

// A releaser that waits again at once queues behind the thread that was waiting.
TEST_F(MutexTest, ReleaserThatWaitsAgainQueuesBehindTheWaiter) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(mutex, nullptr);
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<bool> release{false};
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] {
        waiter_tid = ::gettid();
        result = WaitForSingleObject(mutex, 30000);
        while (!release) std::this_thread::yield();
        ReleaseMutex(mutex);
    });
    while (waiter_tid == 0) std::this_thread::yield();
    ASSERT_TRUE(AwaitAsleep({waiter_tid.load()}));
    ASSERT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT) << "the releaser took it back";
    release = true;
    EXPECT_EQ(WaitForSingleObject(mutex, 30000), WAIT_OBJECT_0);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// More mutexes than the kernel would walk on a thread's robust list (2048).
constexpr size_t kManyMutexes = 3000;

// Whether this process may have a descriptor for each of kManyMutexes mutexes.
bool RoomForManyMutexes() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t wanted = kManyMutexes + 200;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Each of `mutexes` is abandoned once: the first wait says so, the next is plain.
void ExpectEachAbandonedOnce(const std::vector<HANDLE>& mutexes) {
    size_t abandoned = 0;
    size_t plain = 0;
    for (HANDLE mutex : mutexes) {
        abandoned += WaitForSingleObject(mutex, 0) == WAIT_ABANDONED;
        plain += WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
        ReleaseMutex(mutex);
        ReleaseMutex(mutex);
    }
    EXPECT_EQ(abandoned, kManyMutexes);
    EXPECT_EQ(plain, kManyMutexes);
}

TEST_F(MutexTest, ThreadThatEndsOwningThousandsAbandonsEveryOne) {
    if (!RoomForManyMutexes()) GTEST_SKIP() << "too few descriptors allowed";
    std::vector<HANDLE> mutexes;
    for (size_t i = 0; i < kManyMutexes; ++i) {
        mutexes.push_back(CreateMutexA(nullptr, FALSE, nullptr));
        ASSERT_NE(mutexes.back(), nullptr) << i;
    }
    size_t taken = 0;
    std::thread([&] {
        for (HANDLE mutex : mutexes) taken += WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
    }).join();
    ASSERT_EQ(taken, kManyMutexes);
    ExpectEachAbandonedOnce(mutexes);
    for (HANDLE mutex : mutexes) CloseHandle(mutex);
}

TEST_F(MutexTest, ProcessKilledOwningThousandsAbandonsEveryOne) {
    if (!RoomForManyMutexes()) GTEST_SKIP() << "too few descriptors allowed";
    auto name = [](size_t i) { return "Many" + std::to_string(i); };
    std::vector<HANDLE> mutexes;
    for (size_t i = 0; i < kManyMutexes; ++i) {
        mutexes.push_back(CreateMutexA(nullptr, FALSE, name(i).c_str()));
        ASSERT_NE(mutexes.back(), nullptr) << i;
    }
    Signal owns;
    const pid_t child = Spawn([&] {
        for (size_t i = 0; i < kManyMutexes; ++i) {
            HANDLE theirs = OpenMutexA(SYNCHRONIZE, FALSE, name(i).c_str());
            if (theirs == nullptr || WaitForSingleObject(theirs, 0) != WAIT_OBJECT_0) return 1;
        }
        owns.Notify();
        LingerUntilKilled();
    });
    ASSERT_EQ(owns.Await(), 'k');
    // Some mutexes have a sleeper queued when the owner dies, the others nobody.
    constexpr size_t kSleepers = 8;
    auto waited = [](size_t i) { return i % (kManyMutexes / kSleepers) == 0; };
    std::vector<std::thread> sleepers;
    std::array<std::atomic<pid_t>, kSleepers> tids{};
    std::array<std::atomic<DWORD>, kSleepers> results{};
    for (size_t s = 0; s < kSleepers; ++s) {
        sleepers.emplace_back([&, s] {
            tids[s] = ::gettid();
            // A thread of its own, which would abandon it again at its end: released before.
            HANDLE mutex = mutexes[s * (kManyMutexes / kSleepers)];
            results[s] = WaitForSingleObject(mutex, 60000);
            ReleaseMutex(mutex);
        });
    }
    std::vector<pid_t> sleeper_tids;
    for (auto& tid : tids) {
        while (tid == 0) std::this_thread::yield();
        sleeper_tids.push_back(tid);
    }
    ASSERT_TRUE(AwaitAsleep(sleeper_tids));
    ::kill(child, SIGKILL);
    WaitChild(child);
    for (std::thread& sleeper : sleepers) sleeper.join();
    for (size_t s = 0; s < kSleepers; ++s) {
        EXPECT_EQ(results[s].load(), WAIT_ABANDONED) << "sleeper " << s;
    }
    std::vector<HANDLE> unwaited;
    for (size_t i = 0; i < mutexes.size(); ++i) {
        if (!waited(i)) unwaited.push_back(mutexes[i]);
    }
    ASSERT_EQ(unwaited.size(), kManyMutexes - kSleepers);
    size_t abandoned = 0;
    for (HANDLE mutex : unwaited) {
        abandoned += WaitForSingleObject(mutex, 0) == WAIT_ABANDONED;
        ReleaseMutex(mutex);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        ReleaseMutex(mutex);
    }
    EXPECT_EQ(abandoned, kManyMutexes - kSleepers);
    for (HANDLE mutex : mutexes) CloseHandle(mutex);
}

}  // namespace
}  // namespace win32::testing
