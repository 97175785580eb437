// SPDX-License-Identifier: MIT
// What every kind of object one waits for shares, whatever its state is made of: names, handle
// rights, closed handles and time-outs. One typed suite: a kind joins by a row of traits.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/win32/test_support.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using namespace std::chrono_literals;

// An auto-reset event: unavailable until set.
struct AutoResetEventKind {
    static HANDLE Create(const char* name) { return CreateEventA(nullptr, FALSE, FALSE, name); }
    static HANDLE Open(DWORD access, const char* name) { return OpenEventA(access, FALSE, name); }
    static constexpr DWORD kAllAccess = EVENT_ALL_ACCESS;
    // Keeps the object from another thread's wait while it lives: an event not set is.
    struct Unavailable {
        explicit Unavailable(HANDLE) {}
    };
    static void UndoWait(HANDLE) {}
    // Keeps the object from other threads' waits, from this thread: an event not set is;
    // and lets them have it again.
    static void Withhold(HANDLE) {}
    static bool Give(HANDLE h) { return SetEvent(h) != FALSE; }
};

// A manual-reset event.
struct ManualResetEventKind {
    static HANDLE Create(const char* name) { return CreateEventA(nullptr, TRUE, FALSE, name); }
    static HANDLE Open(DWORD access, const char* name) { return OpenEventA(access, FALSE, name); }
    static constexpr DWORD kAllAccess = EVENT_ALL_ACCESS;
    struct Unavailable {
        explicit Unavailable(HANDLE) {}
    };
    static void UndoWait(HANDLE h) { ResetEvent(h); }
    static void Withhold(HANDLE) {}
    static bool Give(HANDLE h) { return SetEvent(h) != FALSE; }
};

// A mutex: unavailable while another thread owns it.
struct MutexKind {
    static HANDLE Create(const char* name) { return CreateMutexA(nullptr, FALSE, name); }
    static HANDLE Open(DWORD access, const char* name) { return OpenMutexA(access, FALSE, name); }
    static constexpr DWORD kAllAccess = MUTEX_ALL_ACCESS;
    class Unavailable {
      public:
        explicit Unavailable(HANDLE mutex)
            : owner_([this, mutex] {
                  WaitForSingleObject(mutex, INFINITE);
                  taken_ = true;
                  while (!done_) std::this_thread::sleep_for(1ms);
                  ReleaseMutex(mutex);
              }) {
            while (!taken_) std::this_thread::sleep_for(1ms);
        }
        ~Unavailable() {
            done_ = true;
            owner_.join();
        }
        Unavailable(const Unavailable&) = delete;
        Unavailable& operator=(const Unavailable&) = delete;

      private:
        std::atomic<bool> taken_{false};
        std::atomic<bool> done_{false};
        std::thread owner_;
    };
    static void UndoWait(HANDLE h) { ReleaseMutex(h); }
    static void Withhold(HANDLE h) { WaitForSingleObject(h, 0); }
    static bool Give(HANDLE h) { return ReleaseMutex(h) != FALSE; }
};

template <typename Kind>
class SyncObjectTest : public StoreTest {};

using Kinds = ::testing::Types<AutoResetEventKind, ManualResetEventKind, MutexKind>;
TYPED_TEST_SUITE(SyncObjectTest, Kinds);

TYPED_TEST(SyncObjectTest, NamesCreateOnceAndOpenOnlyTheirKind) {
    using Kind = TypeParam;
    HANDLE first = Kind::Create("Shared");
    ASSERT_NE(first, nullptr);
    // Nothing clears the last error beforehand, so creating a new object has to set ERROR_SUCCESS
    // itself.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = Kind::Create("Shared");
    ASSERT_NE(second, nullptr);
    // Creating an existing name still yields a valid handle; only the last error tells it from a
    // first creation.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE opened = Kind::Open(Kind::kAllAccess, "Shared");
    ASSERT_NE(opened, nullptr);

    EXPECT_EQ(Kind::Open(Kind::kAllAccess, "Missing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "AMapping");
    ASSERT_NE(mapping, nullptr);
    // Mappings share one set of names with events and mutexes. A name taken by another kind fails
    // with ERROR_INVALID_HANDLE, for opening and creating alike, not with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(Kind::Open(Kind::kAllAccess, "AMapping"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Kind::Create("AMapping"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    for (HANDLE h : {first, second, opened, mapping}) EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Kind::Open(Kind::kAllAccess, "Shared"), nullptr) << "the name outlived its handles";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TYPED_TEST(SyncObjectTest, OnlyAHandleWithSynchronizeMayWait) {
    using Kind = TypeParam;
    HANDLE object = Kind::Create("Rights");
    ASSERT_NE(object, nullptr);
    // Only SYNCHRONIZE is taken away, so a refused wait can be due to no other right.
    HANDLE without = Kind::Open(Kind::kAllAccess & ~SYNCHRONIZE, "Rights");
    ASSERT_NE(without, nullptr);
    HANDLE with = Kind::Open(SYNCHRONIZE, "Rights");
    ASSERT_NE(with, nullptr);
    // Twice: the second time the thread remembers the handles it used.
    for (int round = 0; round < 2; ++round) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(without, 0), WAIT_FAILED) << "round " << round;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        const DWORD r = WaitForSingleObject(with, 0);
        EXPECT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT) << r;
        // Only the free mutex gets here, as the events are never set. It is given back so that the
        // second round starts like the first.
        if (r == WAIT_OBJECT_0) Kind::UndoWait(with);
    }
    for (HANDLE h : {object, without, with}) CloseHandle(h);
}

TYPED_TEST(SyncObjectTest, AWaitOnAClosedHandleFails) {
    using Kind = TypeParam;
    // The second pass waits on the handle before closing it, so that anything remembered from that
    // wait must not let a later one succeed.
    for (const bool used_before : {false, true}) {
        HANDLE object = Kind::Create(nullptr);
        ASSERT_NE(object, nullptr);
        if (used_before) {
            const DWORD r = WaitForSingleObject(object, 0);
            if (r == WAIT_OBJECT_0) Kind::UndoWait(object);
        }
        ASSERT_TRUE(CloseHandle(object));
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(object, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // With a time-out that is not zero the wait must still fail, and not sit out its 50 ms and
        // report WAIT_TIMEOUT.
        EXPECT_EQ(WaitForSingleObject(object, 50), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

// A wait holds the object, and so its name, while another thread closes the handle it waits
// through: also a wait that skips the handle table because its thread used that handle before.
TYPED_TEST(SyncObjectTest, HandleClosedDuringAWaitKeepsTheObjectForTheWaiter) {
    using Kind = TypeParam;
    for (const bool used_before : {false, true}) {
        SCOPED_TRACE(used_before ? "the waiter used the handle before" : "a first use");
        HANDLE object = Kind::Create("ClosedUnder");
        ASSERT_NE(object, nullptr);
        Kind::Withhold(object);
        std::atomic<DWORD> result{0xDEAD};
        std::atomic<pid_t> tid{0};
        std::thread waiter([&] {
            if (used_before) WaitForSingleObject(object, 0);  // a poll, which finds it withheld
            tid = ThreadId();
            result = WaitForSingleObject(object, 60000);
            HANDLE own = Kind::Open(Kind::kAllAccess, "ClosedUnder");
            if (own != nullptr) {
                Kind::UndoWait(own);
                CloseHandle(own);
            }
        });
        while (tid.load() == 0) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(AwaitAsleep({tid.load()}));
        ASSERT_TRUE(CloseHandle(object));
        // Only the waiter holds the object now, so its name still exists.
        HANDLE again = Kind::Open(Kind::kAllAccess, "ClosedUnder");
        ASSERT_NE(again, nullptr) << "the name went while a wait held the object";
        ASSERT_TRUE(Kind::Give(again));
        waiter.join();
        EXPECT_EQ(result.load(), WAIT_OBJECT_0);
        CloseHandle(again);
        EXPECT_EQ(Kind::Open(SYNCHRONIZE, "ClosedUnder"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
}

TYPED_TEST(SyncObjectTest, TimeOutsReturnOnTime) {
    using Kind = TypeParam;
    HANDLE object = Kind::Create("Timed");
    ASSERT_NE(object, nullptr);
    typename Kind::Unavailable unavailable(object);
    for (const DWORD timeout : {DWORD{0}, DWORD{1}, DWORD{30}, DWORD{200}}) {
        SCOPED_TRACE(timeout);
        const auto start = std::chrono::steady_clock::now();
        const DWORD r = OnOtherThread([&] { return WaitForSingleObject(object, timeout); });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r, WAIT_TIMEOUT);
        // A wait may end late but not early: one of 30 ms must take at least 30 and less than 280,
        // including the hand-over to the other thread and back.
        EXPECT_GE(took, std::chrono::milliseconds(timeout));
        // Generous, for a loaded machine and the sanitizers.
        EXPECT_LT(took, std::chrono::milliseconds(timeout) + 250ms);
    }
    CloseHandle(object);
}

}  // namespace
}  // namespace win32::testing
