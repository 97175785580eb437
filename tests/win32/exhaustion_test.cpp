// SPDX-License-Identifier: MIT
// Running out: of descriptors, of room in the store, of patience with what dead processes
// left behind. A shortage of our own fails at once with its code and leaves nothing; the
// descriptor limit is the hard one, at one descriptor an object; SEC_RESERVE backs nothing
// before it is touched; and every kind of file a dead process leaves is swept, at a
// bounded cost.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/win32/test_support.h"
#include "win32/posix/syscalls.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using ExhaustionTest = StoreTest;

// Counts the calls through the layer's system-call table (the real calls still run).
struct CallCounter {
    static inline int fallocates = 0;
    static inline int calls = 0;
    static int Fallocate(int fd, int mode, off_t offset, off_t length) {
        ++fallocates;
        ++calls;
        return posix::DefaultSyscalls().fallocate(fd, mode, offset, length);
    }
    static int OpenAt(int dir, const char* path, int flags, mode_t mode) {
        ++calls;
        return posix::DefaultSyscalls().openat(dir, path, flags, mode);
    }
    static int Flock(int fd, int operation) {
        ++calls;
        return posix::DefaultSyscalls().flock(fd, operation);
    }
    static int Fstat(int fd, struct stat* st) {
        ++calls;
        return posix::DefaultSyscalls().fstat(fd, st);
    }
    static ssize_t Pread(int fd, void* buffer, size_t count, off_t offset) {
        ++calls;
        return posix::DefaultSyscalls().pread(fd, buffer, count, offset);
    }
    CallCounter() {
        fallocates = calls = 0;
        posix::Sys().fallocate = Fallocate;
        posix::Sys().openat = OpenAt;
        posix::Sys().flock = Flock;
        posix::Sys().fstat = Fstat;
        posix::Sys().pread = Pread;
    }
    ~CallCounter() { posix::Sys() = posix::DefaultSyscalls(); }
};

// Uses up every descriptor but `spare`. Returns false when it could not.
bool FillDescriptors(int spare) {
    std::vector<int> extra;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        extra.push_back(fd);
    }
    if (errno != EMFILE || static_cast<int>(extra.size()) < spare) return false;
    for (int i = 0; i < spare; ++i) {
        ::close(extra.back());
        extra.pop_back();
    }
    return true;
}

bool SetDescriptorLimit(rlim_t soft, rlim_t hard) {
    const struct rlimit limit = {soft, hard};
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(ExhaustionTest, OutOfDescriptorsFailsAtOnceWithItsCodeAndLeavesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan, built in with ASan here, opens a pipe to check a type it has not met before,
    // and reports a fault when it cannot: exact exhaustion is for the other builds.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    const pid_t child = Spawn([] {
        // Held to this limit, whatever the layer would raise it to.
        if (!SetDescriptorLimit(64, 64)) return 100;
        HANDLE warm = CreateEventA(nullptr, FALSE, FALSE, "Warm");  // the store is open now
        if (warm == nullptr) return 101;
        CallCounter counter;

        // One descriptor left: enough for an object (one descriptor each), not for a view
        // of it as well (a view maps through a description of its own).
        if (!FillDescriptors(1)) return 102;
        HANDLE one = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20,
                                        "OneFree");
        if (one == nullptr) return 1;
        if (MapViewOfFile(one, FILE_MAP_READ, 0, 0, 0) != nullptr) return 2;
        if (GetLastError() != ERROR_TOO_MANY_OPEN_FILES) return 3;

        // None left: refused at once, after building nothing.
        counter.fallocates = 0;
        SetLastError(0);
        if (CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20,
                               "NoneFree") != nullptr) {
            return 4;
        }
        if (GetLastError() != ERROR_TOO_MANY_OPEN_FILES) return 5;
        if (counter.fallocates != 0) return 6;
        if (CreateEventA(nullptr, FALSE, FALSE, "NoneFreeEvent") != nullptr) return 7;
        if (GetLastError() != ERROR_TOO_MANY_OPEN_FILES) return 8;
        if (CreateEventA(nullptr, FALSE, FALSE, nullptr) != nullptr) return 9;
        if (GetLastError() != ERROR_TOO_MANY_OPEN_FILES) return 10;
        CloseHandle(one);
        CloseHandle(warm);
        return 0;
    });
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{}) << "a failed creation left a file";
}

// Windows gives a process millions of handles; here each costs one descriptor, and the
// soft descriptor limit is raised to the hard one at first use.
TEST_F(ExhaustionTest, AHandleCostsOneDescriptorUpToTheHardLimit) {
    constexpr int kHandles = 1000;
    struct rlimit now;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    if (::geteuid() != 0 && now.rlim_max < 4096) GTEST_SKIP() << "the hard limit is too low";
    const struct {
        const char* what;
        rlim_t soft, hard;
    } cases[] = {
        {"soft limit below what the handles need", 256, 4096},
        {"hard limit just above one descriptor a handle", 1100, 1100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t child = Spawn([&] {
            if (!SetDescriptorLimit(c.soft, c.hard)) return 100;
            std::vector<HANDLE> handles;
            for (int i = 0; i < kHandles; ++i) {
                const std::string name = "Many" + std::to_string(i);
                HANDLE h = i % 2 == 0 ? CreateEventA(nullptr, FALSE, FALSE, name.c_str())
                                      : CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                                           PAGE_READWRITE, 0, 64, name.c_str());
                if (h == nullptr) return 1;
                handles.push_back(h);
            }
            for (HANDLE h : handles) CloseHandle(h);
            return 0;
        });
        EXPECT_EQ(WaitChild(child), 0);
        EXPECT_EQ(StoreFiles(), std::vector<std::string>{});
    }
}

// A store on a file system of its own that is nearly full, of space or of inodes: both are
// the store being full, and give the same code.
TEST(StoreFull, NoSpaceAndNoInodesGiveOneCodeAndLeaveNothing) {
    const struct {
        const char* what;
        const char* options;
    } cases[] = {
        {"out of space", "size=256k,nr_inodes=1000,mode=0700"},
        {"out of inodes", "size=16m,nr_inodes=24,mode=0700"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char pattern[] = "/tmp/win32-full-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string dir = pattern;
        const int status = RunPrivately([&] {
            if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, c.options) != 0) return kNoNamespace;
            const std::string store = dir + "/store";
            ::setenv("WIN32_OBJECTS_DIR", store.c_str(), 1);
            std::vector<HANDLE> made;
            DWORD error = ERROR_SUCCESS;
            for (int i = 0; i < 1000 && error == ERROR_SUCCESS; ++i) {
                const std::string name = "Fill" + std::to_string(i);
                HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                              8192, name.c_str());
                if (h == nullptr) {
                    error = GetLastError();
                } else {
                    made.push_back(h);
                }
            }
            if (error != ERROR_COMMITMENT_LIMIT) return 1;
            if (made.empty()) return 2;
            // Nothing but the objects made.
            size_t files = 0;
            for (const auto& entry : std::filesystem::directory_iterator(store)) {
                (void)entry;
                ++files;
            }
            if (files != made.size()) return 3;
            for (HANDLE h : made) CloseHandle(h);
            return 0;
        });
        std::filesystem::remove_all(dir);
        if (status == kNoNamespace) GTEST_SKIP() << "needs root and a mount namespace";
        EXPECT_EQ(status, 0);
    }
}

// An unnamed section lives in anonymous memory, outside any store: one that could never be
// backed is refused at once with the same code as a full store, before anything is allocated.
TEST_F(ExhaustionTest, AnUnnamedSectionBeyondTheMachinesMemoryIsRefusedAtOnce) {
    constexpr DWORD kHigh = 1u << 13;  // 32 TiB
    SetLastError(0);
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, kHigh, 0, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_COMMITMENT_LIMIT);
    // Reserved only, it costs nothing until touched.
    HANDLE reserved = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                         PAGE_READWRITE | SEC_RESERVE, kHigh, 0, nullptr);
    EXPECT_NE(reserved, nullptr) << GetLastError();
    CloseHandle(reserved);
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{});
}

// The blocks a store file holds, in bytes.
int64_t Allocated(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t{st.st_blocks} * 512;
}

TEST_F(ExhaustionTest, SecReserveBacksOnlyThePagesTouchedAndSecCommitAllOfThem) {
    constexpr DWORD kReserved = 256u << 20;
    constexpr DWORD kCommitted = 16u << 20;
    HANDLE reserved = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                         PAGE_READWRITE | SEC_RESERVE, 0, kReserved, "Reserved");
    ASSERT_NE(reserved, nullptr) << GetLastError();
    HANDLE committed = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                          PAGE_READWRITE | SEC_COMMIT, 0, kCommitted, "Committed");
    ASSERT_NE(committed, nullptr) << GetLastError();
    EXPECT_LT(Allocated(Path("s1-Reserved")), 1 << 20);
    EXPECT_GE(Allocated(Path("s1-Committed")), int64_t{kCommitted});

    auto* view = static_cast<char*>(MapViewOfFile(reserved, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    const int64_t before = Allocated(Path("s1-Reserved"));
    for (size_t page = 0; page < 16; ++page) view[page * 1024 * 1024] = 1;
    EXPECT_GE(Allocated(Path("s1-Reserved")), before + 16 * 4096);
    EXPECT_LT(Allocated(Path("s1-Reserved")), 4 << 20);
    EXPECT_TRUE(UnmapViewOfFile(view));
    CloseHandle(committed);
    CloseHandle(reserved);
}

// Makes the file `path` with `bytes` in it.
void Plant(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST_F(ExhaustionTest, EveryKindOfFileADeadProcessLeavesIsSwept) {
    // A process that ends without closing leaves an object under its name, one under a
    // digest (a long name) and one whose name is mostly escaped bytes.
    const std::string long_name(255, 'L');
    const std::string escaped_name(100, '\x01');
    const pid_t left = Spawn([&] {
        const bool ok = CreateEventA(nullptr, FALSE, FALSE, "Short") != nullptr &&
                        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           1 << 16, long_name.c_str()) != nullptr &&
                        CreateEventA(nullptr, FALSE, FALSE, escaped_name.c_str()) != nullptr;
        return ok ? 0 : 1;
    });
    ASSERT_EQ(WaitChild(left), 0);
    const std::vector<std::string> dead = StoreFiles();
    ASSERT_EQ(dead.size(), 3u);
    EXPECT_EQ(
        std::count_if(dead.begin(), dead.end(), [](const std::string& f) { return f[0] == 'h'; }),
        2);

    // A creator killed while it built its file under a temporary name, and one still at it
    // (temporary names are "t" and 32 random hex digits).
    const std::string abandoned = std::string(1, 't').append(32, 'a');
    const std::string building = "t0123456789abcdef0123456789abcdef";
    Plant(Path(abandoned), std::string(4096, '\0'));
    // A damaged object file of ours nobody holds (a peer cut it short and died), and one a
    // live process still holds.
    Plant(Path("s1-Junk"), "not an object");
    Signal locked;
    const pid_t builder = Spawn([&] {
        for (const std::string& name : {building, std::string("s1-Held")}) {
            const int fd = ::open(Path(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || ::flock(fd, LOCK_SH) != 0) return 1;
        }
        locked.Notify();
        LingerUntilKilled();
    });
    ASSERT_EQ(locked.Await(), 'k');
    // Files that are no object of ours are never touched, whatever their first letter.
    Plant(Path("hello"), "a stranger");
    Plant(Path("server.out"), "a log kept in a shared store");
    Plant(Path("t999999-7"), "not a temporary name of ours");

    // The next process's first creation sweeps them.
    const pid_t next = Spawn([] { return CreateEventA(nullptr, FALSE, FALSE, "Next") ? 0 : 1; });
    ASSERT_EQ(WaitChild(next), 0);
    std::vector<std::string> files = StoreFiles();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"hello", "s1-Held", "s1-Next", "server.out",
                                               building, "t999999-7"}));
    ::kill(builder, SIGKILL);
    WaitChild(builder);
}

TEST_F(ExhaustionTest, ASweepLooksAtABoundedShareOfABusyStore) {
    // A thousand dead objects: one creation examines a few of them, not all.
    const pid_t left = Spawn([] {
        for (int i = 0; i < 1000; ++i) {
            const std::string name = "Dead" + std::to_string(i);
            if (CreateEventA(nullptr, FALSE, FALSE, name.c_str()) == nullptr) return 1;
        }
        return 0;
    });
    ASSERT_EQ(WaitChild(left), 0);
    ASSERT_EQ(StoreFiles().size(), 1000u);
    const pid_t next = Spawn([] {
        CallCounter counter;
        if (CreateEventA(nullptr, FALSE, FALSE, "Next") == nullptr) return 1;
        return counter.calls < 300 ? 0 : 2;
    });
    EXPECT_EQ(WaitChild(next), 0);
    const size_t remaining = StoreFiles().size();
    EXPECT_LT(remaining, 1001u);  // some were swept
    EXPECT_GT(remaining, 900u);   // but only a share of them
}

}  // namespace
}  // namespace win32::testing
