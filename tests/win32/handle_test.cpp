// SPDX-License-Identifier: MIT
// The handle table: the values it gives out, stale handles, and use from many threads.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/win32/test_support.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using HandleTest = StoreTest;

void IgnoreSignal(int) {}

// The current process (INVALID_HANDLE_VALUE) and thread are never signalled while the caller
// runs: a wait on them sleeps its whole time-out, and signals that interrupt the sleep change
// nothing.
TEST_F(HandleTest, AWaitOnAPseudoHandleSleepsItsWholeTimeOut) {
    using namespace std::chrono_literals;
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: the sleep sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    for (HANDLE pseudo : {INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(-2)}) {
        SCOPED_TRACE(reinterpret_cast<intptr_t>(pseudo));
        std::atomic<bool> done{false};
        DWORD result = 0;
        std::chrono::steady_clock::duration took{};
        std::thread waiter([&] {
            const auto start = std::chrono::steady_clock::now();
            result = WaitForSingleObject(pseudo, 200);
            took = std::chrono::steady_clock::now() - start;
            done = true;
        });
        for (int i = 0; i < 5 && !done; ++i) {
            std::this_thread::sleep_for(20ms);
            if (!done) pthread_kill(waiter.native_handle(), SIGUSR1);
        }
        waiter.join();
        EXPECT_EQ(result, WAIT_TIMEOUT);
        EXPECT_GE(took, 200ms);
        EXPECT_LT(took, 200ms + 250ms) << "generous, for a loaded machine and the sanitizers";
    }
    sigaction(SIGUSR1, &old, nullptr);
}

// Creates sixteen unnamed objects and keeps them all open together, so no value can repeat just
// because an earlier handle was closed.
TEST_F(HandleTest, ValuesAreDistinctNonZeroMultiplesOfFourWhoseLowBitsAreIgnored) {
    std::vector<HANDLE> handles;
    std::set<uintptr_t> values;
    for (int i = 0; i < 16; ++i) {
        // Odd rounds make events and even ones sections, so handles[1] below is an event that
        // SetEvent can take.
        HANDLE h = i % 2 ? CreateEventA(nullptr, FALSE, FALSE, nullptr)
                         : CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10,
                                              nullptr);
        ASSERT_NE(h, nullptr);
        const auto value = reinterpret_cast<uintptr_t>(h);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(value % 4, 0u);
        values.insert(value);
        handles.push_back(h);
    }
    // The set drops duplicates, so equal sizes mean that no two open handles shared a value.
    EXPECT_EQ(values.size(), handles.size());
    // The kernel ignores the two low bits of a handle.
    HANDLE event = handles[1];
    // Sets both low bits: a value of 0x8 would become 0xB.
    HANDLE tagged = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 3);
    EXPECT_TRUE(SetEvent(tagged));
    // The event starts unset, so a zero wait on the plain value succeeds only if the tagged one
    // reached the same object.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(HandleTest, ClosedHandleStaysInvalidWhileOthersComeAndGo) {
    HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    std::vector<HANDLE> later;
    for (int i = 0; i < 32; ++i) {
        later.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        ASSERT_NE(later.back(), nullptr);
        // Each odd round closes the handle made one round earlier: round 1 closes later[0], round
        // 31 closes later[30]. The sixteen at odd indexes stay open until the last loop.
        if (i % 2) CloseHandle(later[static_cast<size_t>(i) - 1]);
    }
    SetLastError(0);
    EXPECT_FALSE(SetEvent(closed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (size_t i = 1; i < later.size(); i += 2) CloseHandle(later[i]);
}

TEST_F(HandleTest, HandleValuesOutsideTheTableAreInvalid) {
    // All are multiples of four, so ignoring the low bits leaves them as they are. The last is
    // what INVALID_HANDLE_VALUE, all ones, becomes once its two low bits are cleared.
    const uintptr_t values[] = {0x1000, 0x10000000, ~uintptr_t{0} - 7, ~uintptr_t{0} - 3};
    for (const uintptr_t value : values) {
        HANDLE h = reinterpret_cast<HANDLE>(value);
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h)) << value;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << value;
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << value;
        EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0), nullptr) << value;
    }
}

TEST_F(HandleTest, ManyThreadsOpeningUsingAndClosingAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kIterations = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIterations; ++i) {
                // Names shared between the threads, so objects are created, found and
                // freed under each other's feet.
                const std::string name = "Busy" + std::to_string((i + t) % 5);
                // Manual reset matters here: threads 0 and 3 both reach "Busy3", in rounds 3 and
                // 0, and with auto reset one thread's wait could use up the other's signal.
                HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
                // Events and sections share one namespace on Windows, so the section needs the "M"
                // to keep its name apart.
                HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                    0, 128, (name + "M").c_str());
                if (event == nullptr || mapping == nullptr) {
                    ++failures;
                    continue;
                }
                HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
                void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
                // The null checks come first, so SetEvent never gets a null handle. Setting
                // through one handle and waiting on the other shows that both name one object.
                if (opened == nullptr || view == nullptr || !SetEvent(opened) ||
                    WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
                    ++failures;
                }
                if (view != nullptr) UnmapViewOfFile(view);
                if (opened != nullptr) CloseHandle(opened);
                CloseHandle(mapping);
                CloseHandle(event);
            }
        });
    }
    // The store is inspected only after every thread has finished closing its handles.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(StoreFiles().empty()) << "every last handle should have removed its file";
}

}  // namespace
}  // namespace win32::testing
