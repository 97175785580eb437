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
    // The first FALSE asks for auto-reset, the second for an event that starts unset. Nothing in
    // this suite sets an event, so a wait on one can only time out or fail.
    static HANDLE Create(const char* name) { return CreateEventA(nullptr, FALSE, FALSE, name); }
    static HANDLE Open(DWORD access, const char* name) { return OpenEventA(access, FALSE, name); }
    static constexpr DWORD kAllAccess = EVENT_ALL_ACCESS;
    // Keeps the object from another thread's wait while it lives: an event not set is.
    struct Unavailable {
        explicit Unavailable(HANDLE) {}
    };
    // Nothing to undo: a successful wait on an auto-reset event has already reset it.
    static void UndoWait(HANDLE) {}
};

// A manual-reset event.
struct ManualResetEventKind {
    static HANDLE Create(const char* name) { return CreateEventA(nullptr, TRUE, FALSE, name); }
    static HANDLE Open(DWORD access, const char* name) { return OpenEventA(access, FALSE, name); }
    static constexpr DWORD kAllAccess = EVENT_ALL_ACCESS;
    struct Unavailable {
        explicit Unavailable(HANDLE) {}
    };
    // A manual-reset event stays set after a successful wait, so it takes an explicit reset to
    // return it to its earlier state.
    static void UndoWait(HANDLE h) { ResetEvent(h); }
};

// A mutex: unavailable while another thread owns it.
struct MutexKind {
    // FALSE leaves the new mutex without an owner. If the creating thread owned it, the thread
    // started by Unavailable would wait for it without end, and the constructor with it.
    static HANDLE Create(const char* name) { return CreateMutexA(nullptr, FALSE, name); }
    static HANDLE Open(DWORD access, const char* name) { return OpenMutexA(access, FALSE, name); }
    static constexpr DWORD kAllAccess = MUTEX_ALL_ACCESS;
    // A mutex belongs to a thread, and its owner's further waits succeed at once, so a thread of
    // its own has to hold it. The constructor returns only once that thread has the mutex; a wait
    // begun earlier could win it.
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
            // Must come before the join: the owner thread leaves its loop only when it sees this
            // flag.
            done_ = true;
            owner_.join();
        }
        // The running thread holds a pointer to this object and polls its flags, so the object
        // must stay where it was built.
        Unavailable(const Unavailable&) = delete;
        Unavailable& operator=(const Unavailable&) = delete;

      private:
        // Both flags are declared before owner_ because members are initialized in declaration
        // order, and the thread uses them as soon as it starts.
        std::atomic<bool> taken_{false};
        std::atomic<bool> done_{false};
        std::thread owner_;
    };
    static void UndoWait(HANDLE h) { ReleaseMutex(h); }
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
