// SPDX-License-Identifier: MIT
// Every failure path of the public entry points, reached by making one system call fail.
//
// For each entry point, the run fails call N (N = 1, 2, 3, ...) of the layer's system-call
// table with an errno the kernel really gives for that call, until the entry point goes
// through without reaching call N. At every N the entry point must fail with the code that
// fits the errno (never succeed on a failed step, never crash or hang), and leave the process
// and the store as it found them: no descriptor, no mapping, no file. The layer's own code
// runs throughout; only the one system call is replaced.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tests/win32/test_support.h"
#include "win32/posix/store_directory.h"
#include "win32/posix/syscalls.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using posix::DefaultSyscalls;
using posix::Sys;
using posix::Syscalls;

// The injector: counts the calls through the table and fails the one numbered `fail_at`.
struct Injection {
    static inline int fail_at = 0;  // 0: fail nothing
    static inline int calls = 0;
    static inline const char* failed_call = nullptr;
    static inline int failed_errno = 0;
    // A file system without unnamed files: every O_TMPFILE open is refused (not counted).
    static inline bool no_tmpfile = false;

    static bool Hit(const char* call, int err) {
        if (fail_at == 0 || ++calls != fail_at) return false;
        failed_call = call;
        failed_errno = err;
        return true;
    }
};

template <auto Member, int Errno, typename Fn>
struct Failing;

template <auto Member, int Errno, typename R, typename... Args>
struct Failing<Member, Errno, R (*)(Args...)> {
    static R Call(Args... args) {
        if (Injection::Hit(name, Errno)) {
            errno = Errno;
            if constexpr (std::is_pointer_v<R>) {
                return MAP_FAILED;
            } else {
                return static_cast<R>(-1);
            }
        }
        return (DefaultSyscalls().*Member)(args...);
    }
    static inline const char* name = "";
};

#define FAILING(field, err)                                                  \
    [] {                                                                     \
        using F = Failing<&Syscalls::field, err, decltype(Syscalls::field)>; \
        F::name = #field;                                                    \
        return &F::Call;                                                     \
    }()

int OpenAtWithoutTmpfile(int dir, const char* path, int flags, mode_t mode) {
    if (Injection::no_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const auto failing = FAILING(openat, EMFILE);
    return failing(dir, path, flags, mode);
}

// Puts the failing table in place for the test's duration. Unmapping a whole mapping cannot
// fail, and none of these entry points waits, so munmap and futex stay as they are.
class InjectedTable {
  public:
    InjectedTable() {
        Syscalls& t = Sys();
        t.openat = OpenAtWithoutTmpfile;
        t.mkdirat = FAILING(mkdirat, ENOSPC);
        t.fstat = FAILING(fstat, ENOMEM);
        t.fstatat = FAILING(fstatat, ENOMEM);
        t.fchmod = FAILING(fchmod, EIO);
        t.flock = FAILING(flock, ENOLCK);
        t.ftruncate = FAILING(ftruncate, EIO);
        t.fallocate = FAILING(fallocate, ENOSPC);
        t.pread = FAILING(pread, EIO);
        t.pwrite = FAILING(pwrite, ENOSPC);
        t.linkat = FAILING(linkat, ENOSPC);
        t.unlinkat = FAILING(unlinkat, EIO);
        t.memfd_create = FAILING(memfd_create, EMFILE);
        t.mmap = FAILING(mmap, ENOMEM);
    }
    ~InjectedTable() { Sys() = DefaultSyscalls(); }
    InjectedTable(const InjectedTable&) = delete;
    InjectedTable& operator=(const InjectedTable&) = delete;
};

// The error code that fits each injected errno.
DWORD FittingError(int err) {
    switch (err) {
        case EMFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC:
            return ERROR_COMMITMENT_LIMIT;  // the store is full
        case ENOMEM:
        case ENOLCK:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EIO:
            return ERROR_GEN_FAILURE;
        default:
            return 0xDEAD;
    }
}

// What the process holds that a leak would change: its descriptors (and what they refer
// to) and its shared mappings and mappings of objects.
struct Holdings {
    std::multiset<std::string> fds;
    std::multiset<std::string> maps;
    bool operator==(const Holdings&) const = default;
};

Holdings Snapshot(const std::string& store) {
    Holdings h;
    std::vector<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        fds.push_back(entry.path().filename().string());
    }
    for (const std::string& fd : fds) {
        std::error_code ignored;
        const auto target = std::filesystem::read_symlink("/proc/self/fd/" + fd, ignored);
        h.fds.insert(fd + " -> " + target.string());
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t perms = line.find(' ') + 1;
        const bool shared = line.size() > perms + 3 && line[perms + 3] == 's';
        if (shared || line.find(store) != std::string::npos ||
            line.find("memfd:") != std::string::npos) {
            h.maps.insert(line);
        }
    }
    return h;
}

// The fd set minus the one the listing itself used.
std::string Describe(const Holdings& h) {
    std::string out;
    for (const auto& fd : h.fds) out += "  fd " + fd + "\n";
    for (const auto& map : h.maps) out += "  map " + map + "\n";
    return out;
}

std::set<std::string> Listing(const std::string& dir) {
    const std::vector<std::string> names = share_test::StoreEntries(dir);
    return std::set<std::string>(names.begin(), names.end());
}

// One entry point under test.
struct EntryPoint {
    const char* name;
    // Makes what the call works on, before the call is counted (may be empty).
    std::function<void(std::vector<HANDLE>* held)> prepare;
    // The call; returns whether it succeeded.
    std::function<bool(const std::vector<HANDLE>& held)> call;
    // Undoes a success.
    std::function<void()> undo;
};

constexpr char kName[] = "Session\\1\\$InjectedName$";
constexpr DWORD kMapSize = 64 * 1024;

HANDLE made = nullptr;  // what the last successful call made
void* view = nullptr;

void CloseMade() {
    if (made != nullptr) CloseHandle(made);
    made = nullptr;
}

const EntryPoint kEntryPoints[] = {
    {"CreateEventA (new name)", nullptr,
     [](const auto&) { return (made = CreateEventA(nullptr, TRUE, FALSE, kName)) != nullptr; },
     CloseMade},
    {"CreateEventA (existing name)",
     [](auto* held) { held->push_back(CreateEventA(nullptr, TRUE, FALSE, kName)); },
     [](const auto&) { return (made = CreateEventA(nullptr, TRUE, FALSE, kName)) != nullptr; },
     CloseMade},
    {"CreateEventA (unnamed)", nullptr,
     [](const auto&) { return (made = CreateEventA(nullptr, FALSE, TRUE, nullptr)) != nullptr; },
     CloseMade},
    {"OpenEventA", [](auto* held) { held->push_back(CreateEventA(nullptr, TRUE, FALSE, kName)); },
     [](const auto&) { return (made = OpenEventA(SYNCHRONIZE, FALSE, kName)) != nullptr; },
     CloseMade},
    {"CreateFileMappingA (new name)", nullptr,
     [](const auto&) {
         made =
             CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMapSize, kName);
         return made != nullptr;
     },
     CloseMade},
    {"CreateFileMappingA (SEC_RESERVE)", nullptr,
     [](const auto&) {
         made = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0,
                                   kMapSize, kName);
         return made != nullptr;
     },
     CloseMade},
    {"CreateFileMappingA (unnamed)", nullptr,
     [](const auto&) {
         made = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMapSize,
                                   nullptr);
         return made != nullptr;
     },
     CloseMade},
    {"OpenFileMappingA",
     [](auto* held) {
         held->push_back(
             CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMapSize, kName));
     },
     [](const auto&) { return (made = OpenFileMappingA(FILE_MAP_READ, FALSE, kName)) != nullptr; },
     CloseMade},
    {"CreateMutexA (new name)", nullptr,
     [](const auto&) { return (made = CreateMutexA(nullptr, FALSE, kName)) != nullptr; },
     CloseMade},
    {"CreateMutexA (new name, owned)", nullptr,
     [](const auto&) { return (made = CreateMutexA(nullptr, TRUE, kName)) != nullptr; },
     [] {
         ReleaseMutex(made);
         CloseMade();
     }},
    {"CreateMutexA (unnamed)", nullptr,
     [](const auto&) { return (made = CreateMutexA(nullptr, FALSE, nullptr)) != nullptr; },
     CloseMade},
    {"OpenMutexA", [](auto* held) { held->push_back(CreateMutexA(nullptr, FALSE, kName)); },
     [](const auto&) { return (made = OpenMutexA(SYNCHRONIZE, FALSE, kName)) != nullptr; },
     CloseMade},
    {"MapViewOfFile",
     [](auto* held) {
         held->push_back(
             CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMapSize, kName));
     },
     [](const auto& held) {
         return (view = MapViewOfFile(held[0], FILE_MAP_ALL_ACCESS, 0, 0, 0)) != nullptr;
     },
     [] {
         UnmapViewOfFile(view);
         view = nullptr;
     }},
};

class InjectionTest : public StoreTest, public ::testing::WithParamInterface<bool> {
  protected:
    // Runs `entry` with call N failing, for N = 1, 2, ... until it succeeds untouched.
    void FailEachCallOf(const EntryPoint& entry) {
        SCOPED_TRACE(entry.name);
        Injection::no_tmpfile = GetParam();
        InjectedTable table;
        for (int n = 1;; ++n) {
            SCOPED_TRACE("failing call " + std::to_string(n));
            ASSERT_LT(n, 200) << "the entry point never got through";
            // A store of its own for each N.
            const std::string store = store_ + "/n" + std::to_string(n);
            ::setenv("WIN32_OBJECTS_DIR", store.c_str(), 1);
            std::vector<HANDLE> held;
            if (entry.prepare) entry.prepare(&held);
            for (HANDLE h : held) ASSERT_NE(h, nullptr) << GetLastError();
            // Where nothing was prepared the store is opened afresh, so that its opening is
            // counted too. (Where something was, the call does not sweep the store again:
            // a sweep passes over an entry it cannot read, as it should.)
            if (held.empty()) posix::ForgetStores();
            const Holdings before = Snapshot(store_);
            const std::set<std::string> files_before = Listing(store);

            Injection::calls = 0;
            Injection::failed_call = nullptr;
            Injection::fail_at = n;
            SetLastError(0xBAD);
            const bool ok = entry.call(held);
            const DWORD error = GetLastError();
            Injection::fail_at = 0;
            const char* failed = Injection::failed_call;

            if (ok) {
                EXPECT_EQ(failed, nullptr) << "succeeded although " << failed << " failed";
                entry.undo();
            } else {
                ASSERT_NE(failed, nullptr) << "failed (" << error << ") with nothing injected";
                EXPECT_EQ(error, FittingError(Injection::failed_errno)) << "after " << failed;
            }
            posix::ForgetStores();
            const Holdings after = Snapshot(store_);
            EXPECT_EQ(after, before) << (failed ? failed : "") << " left behind\nbefore:\n"
                                     << Describe(before) << "after:\n"
                                     << Describe(after);
            EXPECT_EQ(Listing(store), files_before) << (failed ? failed : "");
            for (HANDLE h : held) CloseHandle(h);
            EXPECT_EQ(Listing(store), std::set<std::string>{});
            if (failed == nullptr) break;
        }
    }
};

TEST_P(InjectionTest, EveryFailedCallFailsTheEntryPointAndLeavesNothing) {
    for (const EntryPoint& entry : kEntryPoints) FailEachCallOf(entry);
}

// Closing cannot fail: whatever call fails inside, the handle is gone and so is everything
// the process held for it. A failure on the way to removing the name leaves a dead object,
// which the next use of the name removes.
TEST_P(InjectionTest, CloseHandleReleasesEverythingWhateverFails) {
    Injection::no_tmpfile = GetParam();
    InjectedTable table;
    for (const char* kind : {"event", "mapping", "mutex"}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(kind) + ", failing call " + std::to_string(n));
            ASSERT_LT(n, 100);
            const std::string store = store_ + "/c" + std::to_string(n);
            ::setenv("WIN32_OBJECTS_DIR", store.c_str(), 1);
            posix::ForgetStores();
            const Holdings before = Snapshot(store_);
            const std::string which = kind;
            HANDLE h = which == "event"   ? CreateEventA(nullptr, FALSE, FALSE, kName)
                       : which == "mutex" ? CreateMutexA(nullptr, FALSE, kName)
                                          : CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                                               PAGE_READWRITE, 0, kMapSize, kName);
            ASSERT_NE(h, nullptr) << GetLastError();
            posix::ForgetStores();

            Injection::calls = 0;
            Injection::failed_call = nullptr;
            Injection::fail_at = n;
            EXPECT_TRUE(CloseHandle(h));
            Injection::fail_at = 0;
            const char* failed = Injection::failed_call;

            EXPECT_FALSE(CloseHandle(h)) << "the handle is still open";
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
            EXPECT_EQ(Snapshot(store_), before) << (failed ? failed : "");
            // Nothing alive is left under the name.
            EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, kName), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << (failed ? failed : "");
            EXPECT_EQ(Listing(store), std::set<std::string>{}) << (failed ? failed : "");
            posix::ForgetStores();
            if (failed == nullptr) break;
        }
    }
}

// The futex call failing on a mutex's contended path: taking (a wait or a poll while another
// thread owns it) and releasing (with a waiter queued). Every call still ends with an answer,
// within its time-out, and the mutex works again once the kernel does.
struct PiFutexFailure {
    static inline int err = 0;
    static inline int op = 0;  // the PI operation that fails: FUTEX_LOCK_PI (all takes) or
                               // FUTEX_UNLOCK_PI

    static long Call(uint32_t* word, int futex_op, uint32_t value, const struct timespec* timeout,
                     uint32_t* word2, uint32_t value3) {
        const int cmd = futex_op & FUTEX_CMD_MASK;
        const bool take = cmd == FUTEX_LOCK_PI || cmd == FUTEX_LOCK_PI2 || cmd == FUTEX_TRYLOCK_PI;
        if (op == FUTEX_LOCK_PI ? take : cmd == op) {
            errno = err;
            return -1;
        }
        return DefaultSyscalls().futex(word, futex_op, value, timeout, word2, value3);
    }
};

class FailingPiFutex {
  public:
    FailingPiFutex(int op, int err) {
        PiFutexFailure::op = op;
        PiFutexFailure::err = err;
        Sys().futex = &PiFutexFailure::Call;
    }
    ~FailingPiFutex() { Sys() = DefaultSyscalls(); }
    FailingPiFutex(const FailingPiFutex&) = delete;
    FailingPiFutex& operator=(const FailingPiFutex&) = delete;
};

using MutexFutexInjectionTest = StoreTest;

TEST_F(MutexFutexInjectionTest, FailingFutexOnTheContendedPathStillAnswersInTime) {
    struct Case {
        int err;
        DWORD result;  // of a wait of 100 ms, and of a poll unless a failure
        DWORD error;   // the last error with WAIT_FAILED
    };
    const Case cases[] = {
        {ENOMEM, WAIT_FAILED, ERROR_NOT_ENOUGH_MEMORY},
        {ENOSYS, WAIT_FAILED, ERROR_GEN_FAILURE},
        {EINTR, WAIT_TIMEOUT, 0},
        {EAGAIN, WAIT_TIMEOUT, 0},
        {EINVAL, WAIT_TIMEOUT, 0},
        {ETIMEDOUT, WAIT_TIMEOUT, 0},
    };
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    std::atomic<bool> release{false};
    std::atomic<bool> owned{false};
    std::thread owner([&] {
        if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return;
        owned = true;
        while (!release) std::this_thread::yield();
        ReleaseMutex(mutex);
    });
    while (!owned) std::this_thread::yield();
    for (const Case& c : cases) {
        SCOPED_TRACE("errno " + std::to_string(c.err));
        FailingPiFutex failing(FUTEX_LOCK_PI, c.err);
        for (const DWORD milliseconds : {DWORD{100}, DWORD{0}}) {
            SetLastError(0);
            const auto start = std::chrono::steady_clock::now();
            const DWORD result = WaitForSingleObject(mutex, milliseconds);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(took, std::chrono::milliseconds(milliseconds) + std::chrono::seconds(2));
            const DWORD expected =
                milliseconds == 0 && c.result == WAIT_TIMEOUT ? WAIT_TIMEOUT : c.result;
            EXPECT_EQ(result, expected) << milliseconds << " ms";
            if (result == WAIT_FAILED) {
                EXPECT_EQ(GetLastError(), c.error);
            }
        }
    }
    release = true;
    owner.join();
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);

    // A release the kernel refuses, with a waiter queued: the release counts, the waiter
    // ends by its time-out, and the mutex is free again.
    // (The table is in place before the waiter starts: it only takes.)
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<DWORD> waited{0xDEAD};
    {
        FailingPiFutex failing(FUTEX_UNLOCK_PI, ENOMEM);
        std::thread waiter([&] {
            waiter_tid = ::gettid();
            waited = WaitForSingleObject(mutex, 500);
        });
        while (waiter_tid == 0) std::this_thread::yield();
        EXPECT_TRUE(AwaitAsleep({waiter_tid.load()}));
        EXPECT_TRUE(ReleaseMutex(mutex));
        waiter.join();
    }
    EXPECT_EQ(waited.load(), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

INSTANTIATE_TEST_SUITE_P(Layer, InjectionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "WithoutUnnamedFiles" : "WithUnnamedFiles";
                         });

}  // namespace
}  // namespace win32::testing
