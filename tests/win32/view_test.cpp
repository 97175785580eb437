// SPDX-License-Identifier: MIT
// Views and VirtualQuery: what a view's pages allow, copy-on-write, unmapping from inside a
// view, and how memory outside our views is described.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/win32/test_support.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using ViewTest = StoreTest;

constexpr size_t kPage = 4096;

MEMORY_BASIC_INFORMATION Query(const void* address) {
    MEMORY_BASIC_INFORMATION info;
    std::memset(&info, 0xCC, sizeof info);
    EXPECT_EQ(VirtualQuery(address, &info, sizeof info), sizeof info) << address;
    return info;
}

TEST_F(ViewTest, CopyOnWriteViewKeepsItsWritesToItself) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2 * kPage, nullptr);
    ASSERT_NE(mapping, nullptr);
    auto* shared = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(shared, nullptr);
    std::strcpy(shared, "original");
    auto* copy = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "original");
    std::strcpy(copy, "private");
    EXPECT_STREQ(shared, "original");
    EXPECT_EQ(Query(copy).Protect, PAGE_WRITECOPY);
    EXPECT_TRUE(UnmapViewOfFile(copy));
    EXPECT_TRUE(UnmapViewOfFile(shared));
    CloseHandle(mapping);
}

// In a child about to fault on purpose: die of the signal, without a sanitizer's report.
void QuietFault() {
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
}

TEST_F(ViewTest, ReadOnlyAndNoAccessViewsFaultOnWhatTheyDoNotAllow) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, "Guarded");
    ASSERT_NE(mapping, nullptr);
    HANDLE reader = OpenFileMappingA(FILE_MAP_READ, FALSE, "Guarded");
    ASSERT_NE(reader, nullptr);
    auto* read_only = static_cast<volatile char*>(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 0));
    auto* no_access = static_cast<volatile char*>(MapViewOfFile(mapping, 0, 0, 0, 0));
    ASSERT_NE(read_only, nullptr);
    ASSERT_NE(no_access, nullptr);
    EXPECT_EQ(Query(const_cast<char*>(no_access)).Protect, PAGE_NOACCESS);

    // Each child returns 0 only if its access went through (a fault kills it, or makes a
    // sanitizer end it with an error status).
    EXPECT_EQ(WaitChild(Spawn([&] { return read_only[0] == 0 ? 0 : 1; })), 0);
    EXPECT_NE(WaitChild(Spawn([&] {
                  QuietFault();
                  read_only[0] = 1;
                  return 0;
              })),
              0);
    EXPECT_NE(WaitChild(Spawn([&] {
                  QuietFault();
                  (void)no_access[0];
                  return 0;
              })),
              0);

    UnmapViewOfFile(const_cast<char*>(read_only));
    UnmapViewOfFile(const_cast<char*>(no_access));
    CloseHandle(reader);
    CloseHandle(mapping);
}

TEST_F(ViewTest, AnAddressInsideAViewUnmapsTheWholeView) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * kPage, nullptr);
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    const MEMORY_BASIC_INFORMATION inside = Query(view + kPage + 10);
    EXPECT_EQ(inside.BaseAddress, view + kPage);
    EXPECT_EQ(inside.AllocationBase, view);
    EXPECT_EQ(inside.RegionSize, 2 * kPage);
    EXPECT_EQ(inside.Type, MEM_MAPPED);

    SetLastError(0);
    EXPECT_FALSE(UnmapViewOfFile(view + 3 * kPage));  // just past the end
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(UnmapViewOfFile(view + 2 * kPage + 1));
    EXPECT_NE(Query(view).Type, static_cast<DWORD>(MEM_MAPPED));
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    CloseHandle(mapping);
}

int CodeMarker() {
    return 42;
}

TEST(VirtualQueryOutsideViews, DescribesTheProcessMemory) {
    // A hole between two reservations, and a committed page.
    auto* area =
        static_cast<char*>(mmap(nullptr, 4 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(munmap(area + kPage, kPage), 0);
    ASSERT_EQ(mprotect(area + 2 * kPage, kPage, PROT_READ | PROT_WRITE), 0);

    const MEMORY_BASIC_INFORMATION hole = Query(area + kPage + 5);
    EXPECT_EQ(hole.State, MEM_FREE);
    EXPECT_EQ(hole.BaseAddress, area + kPage);
    EXPECT_EQ(hole.RegionSize, kPage);
    EXPECT_EQ(hole.AllocationBase, nullptr);
    EXPECT_EQ(hole.Protect, PAGE_NOACCESS);

    const MEMORY_BASIC_INFORMATION reserved = Query(area);
    EXPECT_EQ(reserved.State, MEM_RESERVE);
    EXPECT_EQ(reserved.Type, MEM_PRIVATE);

    const MEMORY_BASIC_INFORMATION committed = Query(area + 2 * kPage + 100);
    EXPECT_EQ(committed.State, MEM_COMMIT);
    EXPECT_EQ(committed.Protect, PAGE_READWRITE);
    EXPECT_EQ(committed.Type, MEM_PRIVATE);
    EXPECT_EQ(committed.BaseAddress, area + 2 * kPage);
    EXPECT_EQ(committed.RegionSize, kPage);
    munmap(area, 4 * kPage);

    const MEMORY_BASIC_INFORMATION code = Query(reinterpret_cast<const void*>(&CodeMarker));
    EXPECT_EQ(code.State, MEM_COMMIT);
    EXPECT_EQ(code.Type, MEM_IMAGE);
    EXPECT_EQ(code.Protect, PAGE_EXECUTE_READ);
    EXPECT_LE(code.AllocationBase, code.BaseAddress);

    std::unique_ptr<char[]> heap(new char[100]);
    const MEMORY_BASIC_INFORMATION data = Query(heap.get());
    EXPECT_EQ(data.State, MEM_COMMIT);
    EXPECT_EQ(data.Protect, PAGE_READWRITE);

    // Beyond the user address space, and bad arguments.
    MEMORY_BASIC_INFORMATION info;
    SetLastError(0);
    EXPECT_EQ(VirtualQuery(reinterpret_cast<const void*>(0x7FFFFFFF0000ull), &info, sizeof info),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(VirtualQuery(heap.get(), &info, sizeof info - 1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    EXPECT_EQ(VirtualQuery(heap.get(), nullptr, sizeof info), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    EXPECT_EQ(CodeMarker(), 42);
}

}  // namespace
}  // namespace win32::testing
