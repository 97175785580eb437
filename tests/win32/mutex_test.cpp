// SPDX-License-Identifier: MIT
// Mutexes: ownership by threads, recursion, and abandonment by threads that end and by
// processes that die, as waiters and sleepers see it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/win32/test_support.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using namespace std::chrono_literals;
using MutexTest = StoreTest;

// Runs `body` on a thread of its own and returns what it returned.
template <typename F>
auto OnOtherThread(F&& body) {
    decltype(body()) result{};
    std::thread thread([&] { result = body(); });
    thread.join();
    return result;
}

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
        std::thread owner([&] {
            if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return;
            WaitForSingleObject(mutex, 0);  // held twice: ending abandons it all the same
            taken = true;
            if (asleep) std::this_thread::sleep_for(100ms);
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
            std::this_thread::sleep_for(c.sleeper ? 200ms : 0ms);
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
        WaitChild(child);
    };
    if (!c.sleeper) end_child();
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(mutex, 30000); });
    if (c.sleeper) {
        std::this_thread::sleep_for(100ms);  // asleep in the kernel by now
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

// A wait holds the mutex's object, and so its name, while another thread closes the handle
// it waits through: also a wait that skips the handle table because its thread used that
// handle before.
TEST_F(MutexTest, HandleClosedDuringAWaitKeepsTheObjectForTheWaiter) {
    for (const bool used_before : {false, true}) {
        SCOPED_TRACE(used_before ? "the waiter used the handle before" : "a first use");
        HANDLE mutex = CreateMutexA(nullptr, FALSE, "ClosedUnder");
        ASSERT_NE(mutex, nullptr);
        std::atomic<int> stage{0};
        std::atomic<DWORD> result{0xDEAD};
        std::thread waiter([&] {
            if (used_before) {
                WaitForSingleObject(mutex, INFINITE);
                ReleaseMutex(mutex);
            }
            stage = 1;
            while (stage != 2) std::this_thread::sleep_for(1ms);
            result = WaitForSingleObject(mutex, 60000);
            HANDLE own = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "ClosedUnder");
            if (own != nullptr) {
                ReleaseMutex(own);
                CloseHandle(own);
            }
        });
        while (stage != 1) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        stage = 2;
        std::this_thread::sleep_for(50ms);
        // This thread owns the mutex still; only the waiter holds its object now.
        ASSERT_TRUE(CloseHandle(mutex));
        HANDLE again = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "ClosedUnder");
        ASSERT_NE(again, nullptr) << "the name went while a wait held the object";
        ASSERT_TRUE(ReleaseMutex(again));
        waiter.join();
        EXPECT_EQ(result.load(), WAIT_OBJECT_0);
        CloseHandle(again);
        EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "ClosedUnder"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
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

}  // namespace
}  // namespace win32::testing
