// SPDX-License-Identifier: MIT
// Events whose sleeper count is full: this program builds the event core with room for 7
// sleepers, so that a few threads fill the count. Whatever the number of sleepers, every set
// releases one (or, manual-reset, all), and once nobody sleeps a set calls the kernel no more.
#include <linux/futex.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/win32/test_support.h"
#include "win32/posix/event_core.h"
#include "win32/posix/syscalls.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using namespace std::chrono_literals;

// Puts 8 to 12 waiting threads on an event whose count holds 7, and checks that no waiter is
// forgotten and that later sets stay out of the kernel. A helper starts one thread per time-out,
// and each test waits until those threads sleep before it sets the event. Only a wait that ends in
// WAIT_OBJECT_0 raises `released`, so a time-out never passes for a release. The threads use the
// event's handle, so they are joined before it is closed.
static_assert(win32::posix::event_word::kMaxSleepers == 7, "built with room for 7 sleepers");

using FullCountTest = StoreTest;

// Sleepers on `event`, each with its time-out; `released` counts those a set released.
class Sleepers {
  public:
    // `tids_` gets its full size before any thread starts, since atomics cannot be moved and each
    // thread writes its own slot. The threads hold `this`, so the object must stay in place until
    // they are joined.
    Sleepers(HANDLE event, const std::vector<DWORD>& timeouts) : tids_(timeouts.size()) {
        for (size_t i = 0; i < timeouts.size(); ++i) {
            threads_.emplace_back([this, event, i, timeout = timeouts[i]] {
                tids_[i] = ThreadId();
                if (WaitForSingleObject(event, timeout) == WAIT_OBJECT_0) ++released;
            });
        }
    }
    ~Sleepers() { Join(); }

    bool AllAsleep() {
        std::vector<pid_t> tids;
        // Zero means that the thread has not yet stored its id. This loop has no time limit of its
        // own.
        for (auto& tid : tids_) {
            while (tid.load() == 0) std::this_thread::sleep_for(1ms);
            tids.push_back(tid.load());
        }
        return AwaitAsleep(tids);
    }
    // The joinable() check lets the destructor call this again after a test already has. A sleeper
    // that no set released holds it up until its time-out ends.
    void Join() {
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

    std::atomic<int> released{0};

  private:
    std::vector<std::atomic<pid_t>> tids_;
    std::vector<std::thread> threads_;
};

TEST_F(FullCountTest, EverySetReleasesASleeperBeyondTheCount) {
    // Without a burst, each set must bring the total to `i + 1` before the next one is made. In a
    // burst the 12 sets follow each other at once and must still release all 12 sleepers, five of
    // them beyond the count.
    for (const bool burst : {false, true}) {
        SCOPED_TRACE(burst ? "sets in a burst" : "one set per release");
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        constexpr int kSleepers = 12;
        Sleepers sleepers(event, std::vector<DWORD>(kSleepers, 20000));
        ASSERT_TRUE(sleepers.AllAsleep());
        for (int i = 0; i < kSleepers; ++i) {
            ASSERT_TRUE(SetEvent(event));
            if (!burst) {
                ASSERT_TRUE(AwaitCount(sleepers.released, i + 1, 5s)) << "set " << i;
            }
        }
        EXPECT_TRUE(AwaitCount(sleepers.released, kSleepers, 5s))
            << sleepers.released.load() << " of " << kSleepers << " released";
        for (int i = 0; i < kSleepers; ++i) SetEvent(event);  // whatever went wrong
        sleepers.Join();
        CloseHandle(event);
    }
}

TEST_F(FullCountTest, ASleeperLeftAfterTheCountedOnesTimedOutIsReleased) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // Seven sleepers fill the count exactly, so the one started next, while they still sleep, is
    // the eighth and has no place in it.
    Sleepers timed(event, std::vector<DWORD>(7, 300));
    ASSERT_TRUE(timed.AllAsleep());
    Sleepers untimed(event, {20000});
    ASSERT_TRUE(untimed.AllAsleep());
    timed.Join();
    EXPECT_EQ(timed.released.load(), 0);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_TRUE(AwaitCount(untimed.released, 1, 5s)) << "the sleeper past the count slept on";
    // Lets the last thread go if the set above did not, so that Join() need not wait out its 20
    // seconds.
    SetEvent(event);
    untimed.Join();
    CloseHandle(event);
}

TEST_F(FullCountTest, AManualResetSetReleasesSleepersBeyondTheCount) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    Sleepers sleepers(event, std::vector<DWORD>(12, 20000));
    ASSERT_TRUE(sleepers.AllAsleep());
    ASSERT_TRUE(SetEvent(event));
    // The event is unsignalled again before the sleepers need have run, so a waiter that looked
    // only at the present state would go back to sleep.
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_TRUE(AwaitCount(sleepers.released, 12, 5s)) << sleepers.released.load() << " of 12";
    SetEvent(event);
    sleepers.Join();
    CloseHandle(event);
}

TEST_F(FullCountTest, OnceTheSleepersAreGoneASetCallsTheKernelNoMore) {
    static std::atomic<int> wakes{0};
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual-reset" : "auto-reset");
        HANDLE event = CreateEventA(nullptr, manual, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        {
            // Leaving this block joins the threads, so all ten have timed out and nobody sleeps
            // when the sets below begin.
            Sleepers sleepers(event, std::vector<DWORD>(10, 300));  // past the count
            ASSERT_TRUE(sleepers.AllAsleep());
        }
        // The first set finds the count full ("many"), wakes nobody and clears it.
        SetEvent(event);
        ResetEvent(event);
        auto& sys = win32::posix::Sys();
        const auto real = sys.futex;
        wakes = 0;
        // The counting hook goes in only after the clearing set above, whose own calls are
        // therefore not counted.
        sys.futex = [](uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                       uint32_t* word2, uint32_t value3) -> long {
            // The mask strips flags such as FUTEX_PRIVATE_FLAG, so private and shared wakes are
            // counted alike.
            const int cmd = op & FUTEX_CMD_MASK;
            if (cmd == FUTEX_WAKE || cmd == FUTEX_WAKE_OP) ++wakes;
            return win32::posix::DefaultSyscalls().futex(word, op, value, timeout, word2, value3);
        };
        for (int i = 0; i < 100; ++i) {
            SetEvent(event);
            ResetEvent(event);
        }
        // The real call goes back before the check, and no assertion that could return early
        // stands between, so the hook cannot stay behind for later tests.
        sys.futex = real;
        EXPECT_EQ(wakes.load(), 0) << "sets kept calling the kernel with nobody asleep";
        CloseHandle(event);
    }
}

}  // namespace
}  // namespace win32::testing
