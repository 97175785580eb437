// SPDX-License-Identifier: MIT
// Object lifetime across processes: an object lives while some handle to it is open in some
// process, however that process ends, and what dead objects leave behind is cleared.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tests/win32/test_support.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using LifetimeTest = StoreTest;

TEST_F(LifetimeTest, HolderKilledWithSigkillFreesTheName) {
    Signal ready;
    const pid_t holder = Spawn([&] {
        HANDLE event = CreateEventA(nullptr, TRUE, TRUE, "Session\\1\\$HeldEventName$");
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                            "Session\\1\\$HeldMapName$");
        if (event == nullptr || mapping == nullptr) return 1;
        void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (view == nullptr) return 2;
        std::memcpy(view, "left by the dead", 17);
        ready.Notify();
        LingerUntilKilled();
    });
    ASSERT_EQ(ready.Await(), 'k');

    // Alive while the holder is.
    HANDLE open = OpenEventA(SYNCHRONIZE, FALSE, "$HeldEventName$");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(WaitForSingleObject(open, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(open));

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    EXPECT_EQ(WaitChild(holder), -1);

    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "$HeldEventName$"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "$HeldMapName$"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Creating again makes fresh objects: not signalled, zeroed.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "$HeldEventName$");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "$HeldMapName$");
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    const auto* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(std::all_of(view, view + 4096, [](char c) { return c == 0; }));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(mapping));
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(LifetimeTest, ObjectLivesUntilTheLastHandleInAnyProcessCloses) {
    HANDLE mine = CreateEventA(nullptr, FALSE, FALSE, "Shared");
    ASSERT_NE(mine, nullptr);
    Signal opened;
    Signal release;  // the parent tells the child to close its handle
    Signal closed;
    const pid_t child = Spawn([&] {
        HANDLE theirs = OpenEventA(SYNCHRONIZE, FALSE, "Shared");
        if (theirs == nullptr) return 1;
        opened.Notify();
        if (release.Await() != 'k') return 2;
        CloseHandle(theirs);
        closed.Notify();
        LingerUntilKilled();  // alive, but holding nothing
    });
    ASSERT_EQ(opened.Await(), 'k');

    ASSERT_TRUE(CloseHandle(mine));
    HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "Shared");
    EXPECT_NE(again, nullptr) << "the child's handle should keep the object";
    if (again != nullptr) CloseHandle(again);

    release.Notify();
    ASSERT_EQ(closed.Await(), 'k');
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Shared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Closing the last handle also removes the object's file.
    EXPECT_TRUE(StoreFiles().empty());

    ::kill(child, SIGKILL);
    WaitChild(child);
}

TEST_F(LifetimeTest, LeftoversOfDeadProcessesAreRemoved) {
    // A process that ends without closing leaves its files behind...
    const pid_t child = Spawn([] {
        const bool ok = CreateEventA(nullptr, FALSE, FALSE, "LeftA") != nullptr &&
                        CreateEventA(nullptr, FALSE, FALSE, "LeftB") != nullptr &&
                        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           1 << 20, "LeftMap") != nullptr;
        return ok ? 0 : 1;
    });
    ASSERT_EQ(WaitChild(child), 0);
    EXPECT_EQ(StoreFiles().size(), 3u);

    // ...which go when the name is next used...
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "LeftA"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(StoreFiles().size(), 2u);

    // ...or when a process first creates an object in the store.
    HANDLE other = CreateEventA(nullptr, FALSE, FALSE, "Other");
    ASSERT_NE(other, nullptr);
    const std::vector<std::string> files = StoreFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "s1-Other");
    CloseHandle(other);
}

TEST_F(LifetimeTest, ViewLeftMappedKeepsItsMemoryButNotTheName) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, "Kept");
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    Signal ready;
    Signal done;
    const pid_t child = Spawn([&] {
        HANDLE theirs = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Kept");
        if (theirs == nullptr) return 1;
        auto* their_view = static_cast<char*>(MapViewOfFile(theirs, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (their_view == nullptr) return 2;
        CloseHandle(theirs);
        ready.Notify();
        if (done.Await() != 'k') return 3;
        // The parent closed its handle too: the name is gone, the memory is not.
        if (OpenFileMappingA(FILE_MAP_READ, FALSE, "Kept") != nullptr) return 4;
        if (std::strcmp(their_view, "from the parent") != 0) return 5;
        return 0;
    });
    ASSERT_EQ(ready.Await(), 'k');
    std::strcpy(view, "from the parent");
    ASSERT_TRUE(CloseHandle(mapping));
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "Kept"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    done.Notify();
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_TRUE(UnmapViewOfFile(view));
}

TEST_F(LifetimeTest, RacingCreatorsShareOneObject) {
    // Many processes create the same names at once: for each name exactly one makes the
    // object, the others open it, and all of them use that one object.
    constexpr int kProcesses = 8;
    constexpr int kRounds = 50;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "Go");
    HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, "Finish");
    ASSERT_NE(go, nullptr);
    ASSERT_NE(finish, nullptr);
    Signal created_all;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(Spawn([&] {
            HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, "Go");
            HANDLE end = OpenEventA(SYNCHRONIZE, FALSE, "Finish");
            if (start == nullptr || end == nullptr) return 1;
            if (WaitForSingleObject(start, 30000) != WAIT_OBJECT_0) return 2;
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = "Race" + std::to_string(round);
                // Kept open to the end, so that each object outlives the race.
                HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                    0, 64, name.c_str());
                if (mapping == nullptr) return 3;
                const bool created = GetLastError() == ERROR_SUCCESS;
                auto* counts = static_cast<int*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
                if (counts == nullptr) return 4;
                std::atomic_ref<int>(counts[0]).fetch_add(1);
                if (created) std::atomic_ref<int>(counts[1]).fetch_add(1);
                UnmapViewOfFile(counts);
            }
            created_all.Notify();
            return WaitForSingleObject(end, 30000) == WAIT_OBJECT_0 ? 0 : 5;
        }));
    }
    ASSERT_TRUE(SetEvent(go));
    for (int p = 0; p < kProcesses; ++p) ASSERT_EQ(created_all.Await(), 'k');
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "Race" + std::to_string(round);
        HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
        ASSERT_NE(mapping, nullptr) << name;
        auto* counts = static_cast<int*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(counts, nullptr);
        EXPECT_EQ(counts[0], kProcesses) << name << ": not every process used this object";
        EXPECT_EQ(counts[1], 1) << name << ": not exactly one creator";
        UnmapViewOfFile(counts);
        CloseHandle(mapping);
    }
    ASSERT_TRUE(SetEvent(finish));
    for (const pid_t child : children) EXPECT_EQ(WaitChild(child), 0);
    CloseHandle(go);
    CloseHandle(finish);
}

TEST_F(LifetimeTest, ForkedChildHasNoHandlesAndItsOwnOpensHoldTheName) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Inherited");
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "InheritedMap");
    ASSERT_TRUE(event && mapping);
    // The parent's handles are invalid in the child: closing or using them does nothing to
    // the parent's objects.
    EXPECT_EQ(WaitChild(Spawn([&] {
                  SetLastError(0);
                  if (CloseHandle(event) || GetLastError() != ERROR_INVALID_HANDLE) return 1;
                  if (SetEvent(event) || GetLastError() != ERROR_INVALID_HANDLE) return 2;
                  if (MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) != nullptr) return 3;
                  if (GetLastError() != ERROR_INVALID_HANDLE) return 4;
                  // A handle opened afterwards is not mistaken for one of the parent's.
                  HANDLE own = CreateEventA(nullptr, FALSE, FALSE, "ChildOwn");
                  if (own == nullptr || own == event || own == mapping) return 5;
                  return 0;
              })),
              0);
    HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "Inherited");
    ASSERT_NE(again, nullptr) << "the object lost its name";
    CloseHandle(again);

    // A child that opens the object by name holds it like any process: the parent's close
    // does not free the name, and a third process finds the same object.
    Signal opened;
    Signal parent_closed;
    Signal checked;
    const pid_t child = Spawn([&] {
        HANDLE own = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Inherited");
        if (own == nullptr) return 1;
        opened.Notify();
        if (parent_closed.Await() != 'k') return 2;
        if (!SetEvent(own)) return 3;
        checked.Notify();
        LingerUntilKilled();
    });
    ASSERT_EQ(opened.Await(), 'k');
    ASSERT_TRUE(CloseHandle(event));
    parent_closed.Notify();
    ASSERT_EQ(checked.Await(), 'k');
    EXPECT_EQ(WaitChild(Spawn([] {
                  HANDLE third = CreateEventA(nullptr, FALSE, FALSE, "Inherited");
                  if (third == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
                  return WaitForSingleObject(third, 0) == WAIT_OBJECT_0 ? 0 : 2;
              })),
              0);
    ::kill(child, SIGKILL);
    WaitChild(child);
    CloseHandle(mapping);
}

TEST_F(LifetimeTest, StuckRemoverDoesNotWedgeOpeners) {
    ASSERT_EQ(WaitChild(Spawn(
                  [] { return CreateEventA(nullptr, FALSE, FALSE, "Stuck") != nullptr ? 0 : 1; })),
              0);
    // A remover that stopped while holding the dead object's exclusive lock.
    const int fd = ::open(Path("s1-Stuck").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    SetLastError(0);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Stuck"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    ::close(fd);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Stuck"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace win32::testing
