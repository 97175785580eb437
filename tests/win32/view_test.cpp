// SPDX-License-Identifier: MIT
// Views and VirtualQuery: what a view's pages allow, copy-on-write, unmapping from inside a
// view, and how memory outside our views is described.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/win32/test_support.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using ViewTest = StoreTest;

// Section sizes, offsets and expected region sizes below are all counted in this unit, so it must
// match the page size VirtualQuery rounds to.
constexpr size_t kPage = 4096;

MEMORY_BASIC_INFORMATION Query(const void* address) {
    MEMORY_BASIC_INFORMATION info;
    // The fill makes a field that VirtualQuery leaves unwritten stand out. Some tests expect a
    // Protect of 0 or a null AllocationBase, which zeroed memory would satisfy by accident.
    std::memset(&info, 0xCC, sizeof info);
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value. After a failure the caller goes on with the filler bytes.
    EXPECT_EQ(VirtualQuery(address, &info, sizeof info), sizeof info) << address;
    return info;
}

TEST_F(ViewTest, CopyOnWriteViewKeepsItsWritesToItself) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2 * kPage, nullptr);
    ASSERT_NE(mapping, nullptr);
    // A length of 0 maps from the offset to the end of the section, here both pages.
    auto* shared = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(shared, nullptr);
    std::strcpy(shared, "original");
    auto* copy = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "original");
    std::strcpy(copy, "private");
    EXPECT_STREQ(shared, "original");
    // Asked after the write on purpose: the view is still described as copy-on-write once its page
    // has been written.
    EXPECT_EQ(Query(copy).Protect, PAGE_WRITECOPY);
    EXPECT_TRUE(UnmapViewOfFile(copy));
    EXPECT_TRUE(UnmapViewOfFile(shared));
    CloseHandle(mapping);
}

// In a child about to fault on purpose: die of the signal, without a sanitizer's report.
void QuietFault() {
    // A forked child inherits its parent's signal handlers, so they are put back to the default
    // here, in the child, before the access. Both signals are covered because a bad access to
    // mapped memory may raise either.
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
}

TEST_F(ViewTest, ReadOnlyAndNoAccessViewsFaultOnWhatTheyDoNotAllow) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, "Guarded");
    ASSERT_NE(mapping, nullptr);
    // The section itself is read-write; the limit to reading comes from this handle and the view
    // asked of it.
    HANDLE reader = OpenFileMappingA(FILE_MAP_READ, FALSE, "Guarded");
    ASSERT_NE(reader, nullptr);
    // Volatile keeps the compiler from dropping accesses whose results go unused; without it the
    // children below might never touch the page.
    auto* read_only = static_cast<volatile char*>(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 0));
    // Asking for no access at all is not an error through the creator's handle: it gives a view,
    // whose pages are PAGE_NOACCESS.
    auto* no_access = static_cast<volatile char*>(MapViewOfFile(mapping, 0, 0, 0, 0));
    ASSERT_NE(read_only, nullptr);
    ASSERT_NE(no_access, nullptr);
    EXPECT_EQ(Query(const_cast<char*>(no_access)).Protect, PAGE_NOACCESS);

    // Each child returns 0 only if its access went through (a fault kills it, or makes a
    // sanitizer end it with an error status).
    EXPECT_EQ(WaitChild(Spawn([&] { return read_only[0] == 0 ? 0 : 1; })), 0);
    // The store runs in a child because the fault ends the process that makes it. Had the store
    // gone through, the child would return 0 and the expectation would fail.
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

// What a view asked for with `map` through a handle opened with `open` gives: its
// protection, or 0 with the error.
struct OpenAndMapCase {
    const char* what;
    DWORD open;
    DWORD map;
    DWORD protect;  // 0: refused
    // Compared only when protect is 0; rows that map leave it 0.
    DWORD error;
};

// Every row opens the same read-write section by name, so the rows differ only in the access asked
// for. For "query+write, read" the open succeeds, the read view is refused with
// ERROR_ACCESS_DENIED, and the same handle rights would have mapped a write view.
TEST_F(ViewTest, OpenAccessDecidesWhichViewsMap) {
    const OpenAndMapCase cases[] = {
        // Exactly FILE_MAP_COPY opens for reading: read and copy views map, write does not.
        {"copy, read view", FILE_MAP_COPY, FILE_MAP_READ, PAGE_READONLY, 0},
        {"copy, copy view", FILE_MAP_COPY, FILE_MAP_COPY, PAGE_WRITECOPY, 0},
        {"copy, write view", FILE_MAP_COPY, FILE_MAP_WRITE, 0, ERROR_ACCESS_DENIED},
        {"copy, no-access view", FILE_MAP_COPY, 0, PAGE_NOACCESS, 0},
        // SECTION_QUERY with anything but a map right maps nothing.
        {"query+read-control, read", SECTION_QUERY | READ_CONTROL, FILE_MAP_READ, 0,
         ERROR_ACCESS_DENIED},
        {"query+read-control, copy", SECTION_QUERY | READ_CONTROL, FILE_MAP_COPY, 0,
         ERROR_ACCESS_DENIED},
        {"query+read-control, none", SECTION_QUERY | READ_CONTROL, 0, 0, ERROR_ACCESS_DENIED},
        {"query+execute, copy", SECTION_QUERY | SECTION_MAP_EXECUTE, FILE_MAP_COPY, 0,
         ERROR_ACCESS_DENIED},
        {"query+file-execute, read", SECTION_QUERY | FILE_MAP_EXECUTE, FILE_MAP_READ, 0,
         ERROR_ACCESS_DENIED},
        // A write right maps write views only.
        {"query+write, write", SECTION_QUERY | SECTION_MAP_WRITE, FILE_MAP_WRITE, PAGE_READWRITE,
         0},
        {"query+write, read", SECTION_QUERY | SECTION_MAP_WRITE, FILE_MAP_READ, 0,
         ERROR_ACCESS_DENIED},
        {"write, no-access", SECTION_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
    };
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, "Masks");
    ASSERT_NE(mapping, nullptr);
    for (const OpenAndMapCase& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE opened = OpenFileMappingA(c.open, FALSE, "Masks");
        // The open has to succeed even in rows that end in a refusal: the access is judged when
        // the view is mapped.
        ASSERT_NE(opened, nullptr) << GetLastError();
        SetLastError(0);
        void* view = MapViewOfFile(opened, c.map, 0, 0, 0);
        if (c.protect == 0) {
            EXPECT_EQ(view, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
        } else {
            ASSERT_NE(view, nullptr) << GetLastError();
            EXPECT_EQ(Query(view).Protect, c.protect);
            UnmapViewOfFile(view);
        }
        CloseHandle(opened);
    }
    CloseHandle(mapping);
}

// Views through the creator's handle (every right) of a section made with `section`.
struct ViewAccessCase {
    // The page protection the section is created with, not a protection of the view.
    DWORD section;
    DWORD map;
    DWORD protect;  // 0: refused with ERROR_ACCESS_DENIED
};

// In these rows FILE_MAP_COPY gives a copy view when it stands alone or with FILE_MAP_EXECUTE, and
// the latter needs an executable section: 0x21 is refused on PAGE_READONLY but gives
// PAGE_EXECUTE_WRITECOPY on PAGE_EXECUTE_READ. With SECTION_MAP_EXECUTE or SECTION_EXTEND_SIZE
// beside it, the view maps without access. A read or write bit takes precedence over all of these.
TEST_F(ViewTest, ACopyViewIsFileMapCopyAloneWithOrWithoutExecute) {
    // There are two execute bits: SECTION_MAP_EXECUTE is 0x08 and FILE_MAP_EXECUTE is 0x20. They
    // are not interchangeable, as 0x09 and 0x21 give different views of the same section.
    constexpr DWORD kExecuteCopy = SECTION_MAP_EXECUTE | FILE_MAP_COPY;   // 0x09
    constexpr DWORD kAllExecuteCopy = FILE_MAP_EXECUTE | kExecuteCopy;    // 0x29
    constexpr DWORD kFileExecuteCopy = FILE_MAP_EXECUTE | FILE_MAP_COPY;  // 0x21
    const ViewAccessCase cases[] = {
        {PAGE_READONLY, FILE_MAP_COPY, PAGE_WRITECOPY},
        {PAGE_READONLY, kExecuteCopy, PAGE_NOACCESS},
        {PAGE_READONLY, kAllExecuteCopy, PAGE_NOACCESS},
        {PAGE_READONLY, kFileExecuteCopy, 0},
        {PAGE_READWRITE, kExecuteCopy, PAGE_NOACCESS},
        {PAGE_READWRITE, kAllExecuteCopy, PAGE_NOACCESS},
        {PAGE_READWRITE, SECTION_EXTEND_SIZE | FILE_MAP_COPY, PAGE_NOACCESS},
        {PAGE_WRITECOPY, kAllExecuteCopy, PAGE_NOACCESS},
        {PAGE_WRITECOPY, FILE_MAP_COPY, PAGE_WRITECOPY},
        {PAGE_EXECUTE_READ, kFileExecuteCopy, PAGE_EXECUTE_WRITECOPY},
        {PAGE_EXECUTE_READ, kExecuteCopy, PAGE_NOACCESS},
        {PAGE_EXECUTE_READWRITE, kAllExecuteCopy, PAGE_NOACCESS},
        {PAGE_EXECUTE_WRITECOPY, kAllExecuteCopy, PAGE_NOACCESS},
        {PAGE_EXECUTE_WRITECOPY, kFileExecuteCopy, PAGE_EXECUTE_WRITECOPY},
        // Read and write views ignore the bits beside them.
        {PAGE_READWRITE, FILE_MAP_READ | kExecuteCopy, PAGE_READONLY},
        {PAGE_EXECUTE_READWRITE, FILE_MAP_WRITE | kAllExecuteCopy, PAGE_EXECUTE_READWRITE},
    };
    for (const ViewAccessCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "section 0x" << std::hex << c.section << ", view 0x" << c.map);
        // Each row makes an unnamed section of its own, so no row can find one left with another
        // row's protection.
        HANDLE mapping =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, c.section, 0, 100, nullptr);
        ASSERT_NE(mapping, nullptr) << GetLastError();
        SetLastError(0);
        void* view = MapViewOfFile(mapping, c.map, 0, 0, 0);
        if (c.protect == 0) {
            EXPECT_EQ(view, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        } else {
            ASSERT_NE(view, nullptr) << GetLastError();
            const MEMORY_BASIC_INFORMATION info = Query(view);
            EXPECT_EQ(info.Protect, c.protect);
            // Nothing changes the protection after mapping, so the view's original protection and
            // its present one must agree.
            EXPECT_EQ(info.AllocationProtect, c.protect);
            // Holds for the PAGE_NOACCESS rows too: a view without access is still committed
            // memory, not reserved.
            EXPECT_EQ(info.State, MEM_COMMIT);
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
    }
}

// A view without access is mapped without access: any touch faults.
TEST_F(ViewTest, AnExecuteCopyViewOfADataSectionFaultsOnEveryAccess) {
    // The section is read-write, so if the view's missing access were only reported and not
    // enforced, both children below would succeed.
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, nullptr);
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<volatile char*>(
        MapViewOfFile(mapping, FILE_MAP_EXECUTE | SECTION_MAP_EXECUTE | FILE_MAP_COPY, 0, 0, 0));
    ASSERT_NE(view, nullptr) << GetLastError();
    EXPECT_NE(WaitChild(Spawn([&] {
                  QuietFault();
                  (void)view[0];
                  return 0;
              })),
              0);
    // The write needs a child of its own, because the first one doesn't survive its read.
    EXPECT_NE(WaitChild(Spawn([&] {
                  QuietFault();
                  view[0] = 1;
                  return 0;
              })),
              0);
    UnmapViewOfFile(const_cast<char*>(view));
    CloseHandle(mapping);
}

// A SEC_RESERVE section's views are reserved address space to VirtualQuery, through the
// creator's handle and through an opener's; touching a page still commits it.
TEST_F(ViewTest, ReservedSectionViewsAreReportedReserved) {
    HANDLE reserved = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                         PAGE_READWRITE | SEC_RESERVE, 0, 2 * kPage, "Reserved");
    ASSERT_NE(reserved, nullptr);
    // Differs from the first section only in its name and in SEC_COMMIT, so any difference in the
    // answers comes from that flag.
    HANDLE committed = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                          PAGE_READWRITE | SEC_COMMIT, 0, 2 * kPage, "Committed");
    ASSERT_NE(committed, nullptr);
    HANDLE opened = OpenFileMappingA(FILE_MAP_READ, FALSE, "Reserved");
    ASSERT_NE(opened, nullptr);
    // A create that finds the section gets it as it is.
    HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT, 0,
                                      2 * kPage, "Reserved");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    struct {
        const char* what;
        HANDLE mapping;
        DWORD map;
        DWORD state;
        DWORD protect;
        // The protection the view was mapped with. It is reported even for reserved pages, whose
        // current protection is 0.
        DWORD allocation_protect;
    } const cases[] = {
        {"creator, write view", reserved, FILE_MAP_WRITE, MEM_RESERVE, 0, PAGE_READWRITE},
        {"opener, read view", opened, FILE_MAP_READ, MEM_RESERVE, 0, PAGE_READONLY},
        {"second creator asking SEC_COMMIT", again, FILE_MAP_WRITE, MEM_RESERVE, 0, PAGE_READWRITE},
        {"committed section", committed, FILE_MAP_WRITE, MEM_COMMIT, PAGE_READWRITE,
         PAGE_READWRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto* view = static_cast<char*>(MapViewOfFile(c.mapping, c.map, 0, 0, 0));
        ASSERT_NE(view, nullptr) << GetLastError();
        for (size_t offset : {size_t{0}, kPage + 1}) {
            const MEMORY_BASIC_INFORMATION info = Query(view + offset);
            EXPECT_EQ(info.State, c.state);
            EXPECT_EQ(info.Protect, c.protect);
            EXPECT_EQ(info.AllocationProtect, c.allocation_protect);
            EXPECT_EQ(info.Type, MEM_MAPPED);
            EXPECT_EQ(info.AllocationBase, view);
            // The region runs from the start of the queried page to the end of the view. Offset 0
            // gives 8192; offset 4097 rounds down to 4096 and leaves 8192 - 4096 = 4096.
            EXPECT_EQ(info.RegionSize, 2 * kPage - offset / kPage * kPage);
        }
        if (c.map == FILE_MAP_WRITE) {
            // Written only after the queries, and only through write views, as the read view would
            // fault. Later rows map the same section again and still expect MEM_RESERVE for this
            // page, so a touch must not change what is reported.
            view[kPage] = 'x';
            EXPECT_EQ(view[kPage], 'x');
        }
        UnmapViewOfFile(view);
    }
    CloseHandle(again);
    CloseHandle(opened);
    CloseHandle(committed);
    CloseHandle(reserved);
}

// SEC_IMAGE without a file is a bad image, but combined with SEC_RESERVE or SEC_COMMIT it is a bad
// parameter. The wrong combination must therefore win over the missing file.
TEST_F(ViewTest, AnImageSectionNeedsAFile) {
    const struct {
        DWORD flags;
        DWORD error;
    } cases[] = {
        {SEC_IMAGE, ERROR_BAD_EXE_FORMAT},
        {SEC_IMAGE | SEC_RESERVE, ERROR_INVALID_PARAMETER},
        {SEC_IMAGE | SEC_COMMIT, ERROR_INVALID_PARAMETER},
        {SEC_IMAGE | SEC_COMMIT | SEC_RESERVE, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // The unnamed and the named call must fail alike; the named one could also leave something
        // behind in the store.
        for (const char* name : {static_cast<const char*>(nullptr), "Image"}) {
            SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << c.flags << ", "
                                              << (name != nullptr ? "named" : "unnamed"));
            SetLastError(0);
            EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY | c.flags, 0,
                                         100, name),
                      nullptr);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    // A refused creation must leave no file for its name, or a later create or open could come
    // upon it.
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{});
}

TEST_F(ViewTest, AnAddressInsideAViewUnmapsTheWholeView) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * kPage, nullptr);
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    const MEMORY_BASIC_INFORMATION inside = Query(view + kPage + 10);
    // Offset 4106 rounds down to the page at 4096, while AllocationBase stays at the start of the
    // view. From there 12288 - 4096 = 8192 bytes remain, hence the two pages expected as
    // RegionSize.
    EXPECT_EQ(inside.BaseAddress, view + kPage);
    EXPECT_EQ(inside.AllocationBase, view);
    EXPECT_EQ(inside.RegionSize, 2 * kPage);
    EXPECT_EQ(inside.Type, MEM_MAPPED);

    SetLastError(0);
    // The end is exclusive: offset 12288 is the first byte that no longer belongs to the view, and
    // the failed call must leave the view mapped for the next step.
    EXPECT_FALSE(UnmapViewOfFile(view + 3 * kPage));  // just past the end
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    // Offset 8193 is neither the view's start nor on a page boundary, yet the whole view has to
    // go, its first page included.
    EXPECT_TRUE(UnmapViewOfFile(view + 2 * kPage + 1));
    // Checks only that no view is there any more, not that the address is free.
    EXPECT_NE(Query(view).Type, static_cast<DWORD>(MEM_MAPPED));
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    CloseHandle(mapping);
}

// Gives the query below an address that is sure to lie in the program's own code.
int CodeMarker() {
    return 42;
}

TEST(VirtualQueryOutsideViews, DescribesTheProcessMemory) {
    // A hole between two reservations, and a committed page.
    auto* area =
        static_cast<char*>(mmap(nullptr, 4 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // Page 0 stays reserved, page 1 becomes the hole, page 2 is made readable and writable, and
    // page 3 stays reserved. Each queried page thus has a different neighbour, which fixes where
    // its region ends.
    ASSERT_EQ(munmap(area + kPage, kPage), 0);
    ASSERT_EQ(mprotect(area + 2 * kPage, kPage, PROT_READ | PROT_WRITE), 0);

    const MEMORY_BASIC_INFORMATION hole = Query(area + kPage + 5);
    EXPECT_EQ(hole.State, MEM_FREE);
    EXPECT_EQ(hole.BaseAddress, area + kPage);
    // The hole ends where page 2 begins, so its size is exactly one page; a free region must stop
    // at the next mapping.
    EXPECT_EQ(hole.RegionSize, kPage);
    EXPECT_EQ(hole.AllocationBase, nullptr);
    EXPECT_EQ(hole.Protect, PAGE_NOACCESS);

    const MEMORY_BASIC_INFORMATION reserved = Query(area);
    // Private memory mapped with PROT_NONE counts as reserved, not as committed memory with
    // PAGE_NOACCESS.
    EXPECT_EQ(reserved.State, MEM_RESERVE);
    EXPECT_EQ(reserved.Type, MEM_PRIVATE);

    const MEMORY_BASIC_INFORMATION committed = Query(area + 2 * kPage + 100);
    EXPECT_EQ(committed.State, MEM_COMMIT);
    EXPECT_EQ(committed.Protect, PAGE_READWRITE);
    EXPECT_EQ(committed.Type, MEM_PRIVATE);
    EXPECT_EQ(committed.BaseAddress, area + 2 * kPage);
    // Page 3 belongs to the same mmap call but has another protection, so the region must not run
    // on into it.
    EXPECT_EQ(committed.RegionSize, kPage);
    // One call covers all four pages: munmap accepts a range that has a hole in it.
    munmap(area, 4 * kPage);

    const MEMORY_BASIC_INFORMATION code = Query(reinterpret_cast<const void*>(&CodeMarker));
    EXPECT_EQ(code.State, MEM_COMMIT);
    EXPECT_EQ(code.Type, MEM_IMAGE);
    EXPECT_EQ(code.Protect, PAGE_EXECUTE_READ);
    // Only an upper bound, as the code need not be the first part of the program's image.
    EXPECT_LE(code.AllocationBase, code.BaseAddress);

    std::unique_ptr<char[]> heap(new char[100]);
    // The heap decides where the buffer lies and how far its memory reaches, so only state and
    // protection are checked.
    const MEMORY_BASIC_INFORMATION data = Query(heap.get());
    EXPECT_EQ(data.State, MEM_COMMIT);
    EXPECT_EQ(data.Protect, PAGE_READWRITE);

    // Beyond the user address space, and bad arguments.
    MEMORY_BASIC_INFORMATION info;
    // VirtualQuery returns the number of bytes it wrote, so 0 means failure. Each of the three
    // calls has just one bad argument, which ties each error code to its cause: address, length,
    // buffer.
    SetLastError(0);
    EXPECT_EQ(VirtualQuery(reinterpret_cast<const void*>(0x7FFFFFFF0000ull), &info, sizeof info),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One byte short is already too short: the structure is not filled in part.
    EXPECT_EQ(VirtualQuery(heap.get(), &info, sizeof info - 1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    EXPECT_EQ(VirtualQuery(heap.get(), nullptr, sizeof info), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    EXPECT_EQ(CodeMarker(), 42);
}

}  // namespace
}  // namespace win32::testing
