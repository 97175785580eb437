// SPDX-License-Identifier: MIT
// Mutexes and PID namespaces. A mutex's owner is a thread ID, which means another thread (or
// none) in another PID namespace, so a mutex is only for the processes of the namespace it was
// created in: any other process is refused it at its open or create (error 50, one line on
// stderr), never left to own it beside its owner or to wait past its release. Within one
// namespace, a child's included, it works as anywhere, abandonment included.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "tests/win32/test_support.h"
#include "win32/posix/syscalls.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether FailProcStat fails /proc/self as well as /proc/self/ns/pid.
bool fail_proc_self = false;

// The status a child ends with when it cannot have a PID namespace of its own.
constexpr int kNoPidNamespace = 76;

// Where a mutex's page records the PID namespace it belongs to: the device and inode of the
// creator's /proc/self/ns/pid, after the mutex's two words.
constexpr off_t kNamespaceOffset = 72;

bool WriteText(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Gives the calling process's later children a PID namespace of their own: as root, or in a
// user namespace of its own (this user mapped to itself, so that the store stays its own)
// where unprivileged ones are allowed. The caller itself stays in its namespace.
bool UnshareForChildren() {
    if (::unshare(CLONE_NEWPID) == 0) return true;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return false;
    return WriteText("/proc/self/setgroups", "deny") &&
           WriteText("/proc/self/uid_map",
                     std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// Forks a child that runs `body` and dies with the caller. (Spawn checks its parent's PID,
// which a child in a namespace of its own cannot see.)
pid_t ForkChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::_exit(body());
    }
    return pid;
}

// Runs `body` in the first process of a new PID namespace (made by a child of this process,
// so that this one keeps its own): returns its exit code, kNoPidNamespace, or -1 when it was
// killed or ran past `timeout`.
int InNewPidNamespace(const std::function<int()>& body, std::chrono::milliseconds timeout = 30s) {
    return WaitChild(Spawn([&] {
                         if (!UnshareForChildren()) return kNoPidNamespace;
                         const pid_t init = ForkChild(body);
                         return init < 0 ? kNoPidNamespace : WaitChild(init, timeout);
                     }),
                     timeout + 10s);
}

#define SKIP_WITHOUT_PID_NAMESPACE(status) \
    if ((status) == kNoPidNamespace)       \
    GTEST_SKIP() << "needs a PID namespace of its own: root, or unprivileged user namespaces"

// What the calls in `body` write to stderr: *out. Returns body().
int CaptureStderr(const std::function<int()>& body, std::string* out) {
    const int capture = ::memfd_create("stderr", MFD_CLOEXEC);
    const int saved = ::dup(STDERR_FILENO);
    if (capture < 0 || saved < 0 || ::dup2(capture, STDERR_FILENO) < 0) return -1;
    const int result = body();
    ::dup2(saved, STDERR_FILENO);
    char buffer[2048];
    const ssize_t got = ::pread(capture, buffer, sizeof buffer, 0);
    out->assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    ::close(capture);
    ::close(saved);
    return result;
}

// The one line a refusal of `name` writes names it, the cause and the way out.
bool IsRefusalLine(
    const std::string& line, const std::string& name,
    const std::string& way_out = "run every process that uses it in one PID namespace") {
    return !line.empty() && line.find('\n') == line.size() - 1 && line.starts_with("win32: ") &&
           line.find('"' + name + "\" refused (error 50): ") != std::string::npos &&
           line.find("PID namespace") != std::string::npos &&
           line.find(way_out) != std::string::npos;
}

// How a process outside the mutex's namespace asks for it.
enum class Ask { kOpen, kCreate };

HANDLE AskFor(Ask ask, const char* name) {
    return ask == Ask::kOpen ? OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name)
                             : CreateMutexA(nullptr, FALSE, name);
}

// What a process of another namespace than the mutex's made of it, as an exit code.
enum Outcome : int {
    kRefused = 0,     // no handle, error 50, and the line on stderr
    kTwoOwners = 1,   // it took the mutex that its holder still held
    kWaitedPast = 2,  // it waited past the holder's release, to its time-out
    kNoLine = 3,      // refused with error 50, but the line on stderr is missing or wrong
    kOtherError = 4,  // refused with another error
    kSetUp = 5,       // the test's own steps failed
    kShared = 6,      // shared, and it behaved: still not what the layer promises
};

const char* Describe(int outcome) {
    switch (outcome) {
        case kRefused:
            return "refused";
        case kTwoOwners:
            return "took the mutex its holder still held: two owners";
        case kWaitedPast:
            return "waited past the holder's release, to its time-out";
        case kNoLine:
            return "refused, but without the line on stderr";
        case kOtherError:
            return "refused with another error than 50";
        case kSetUp:
            return "the test's own steps failed";
        case kShared:
            return "shared across namespaces";
        case kNoPidNamespace:
            return "no PID namespace";
        default:
            return "the process ended otherwise";
    }
}

// Asks for the mutex `name`, which another namespace's process holds: refused, or what the
// handle did while held.
int AskWhileHeld(Ask ask, const char* name) {
    std::string told;
    SetLastError(0);
    HANDLE mutex = nullptr;
    DWORD error = 0;
    CaptureStderr(
        [&] {
            mutex = AskFor(ask, name);
            error = GetLastError();
            return 0;
        },
        &told);
    if (mutex == nullptr) {
        if (error != ERROR_NOT_SUPPORTED) return kOtherError;
        return IsRefusalLine(told, name) ? kRefused : kNoLine;
    }
    const DWORD r = WaitForSingleObject(mutex, 200);
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED ? kTwoOwners : kShared;
}

// Asks for the mutex `name` after its holder in another namespace said so on `held`, and
// waits for it across the release that follows 300 ms later.
int AskAcrossRelease(Ask ask, const char* name, Signal& held) {
    if (held.Await() != 'h') return kSetUp;
    const int refused = AskWhileHeld(ask, name);
    if (refused != kShared) return refused;
    const auto start = Clock::now();
    const DWORD r = WaitForSingleObject(OpenMutexA(SYNCHRONIZE, FALSE, name), 3000);
    if (r == WAIT_TIMEOUT || Clock::now() - start > 2500ms) return kWaitedPast;
    return kShared;
}

// The holder in another namespace: takes `name` at its creation, says so, holds it 300 ms,
// releases, and keeps its handle a while.
int HoldThenRelease(const char* name, Signal& held) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    if (mutex == nullptr || GetLastError() != ERROR_SUCCESS) return kSetUp;
    held.Notify('h');
    std::this_thread::sleep_for(300ms);
    if (!ReleaseMutex(mutex)) return kSetUp;
    std::this_thread::sleep_for(4s);
    return 0;
}

struct AcrossCase {
    const char* label;
    bool holder_inside;  // the holder (and creator) is in a new namespace
    Ask ask;
    bool asker_inside = false;  // with a holder inside: the asker is in another new one
};

class MutexAcrossNamespacesTest : public StoreTest,
                                  public ::testing::WithParamInterface<AcrossCase> {};

// Both directions, by open and by create, and between two namespaces side by side (two
// containers, say): the process that is not in the mutex's namespace
// never gets a handle, so it can neither own the mutex beside its holder nor wait past a
// release that its kernel cannot see.
TEST_P(MutexAcrossNamespacesTest, TheOtherNamespaceIsRefused) {
    const AcrossCase& c = GetParam();
    // A name of its own: a refusal is told once per name and process.
    const std::string name = std::string("Session\\1\\Across-") + c.label;
    const char* const kName = name.c_str();
    Signal held;
    int outcome = kSetUp;
    int inside = kSetUp;
    if (c.holder_inside) {
        // Started apart, so that this process asks while the holder runs.
        const pid_t holder =
            Spawn([&] { return InNewPidNamespace([&] { return HoldThenRelease(kName, held); }); });
        ASSERT_GT(holder, 0);
        outcome = c.asker_inside
                      ? InNewPidNamespace([&] { return AskAcrossRelease(c.ask, kName, held); })
                      : AskAcrossRelease(c.ask, kName, held);
        inside = WaitChild(holder);
        SKIP_WITHOUT_PID_NAMESPACE(inside);
        EXPECT_EQ(inside, 0) << "the holder inside";
    } else {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, kName);
        ASSERT_NE(mutex, nullptr);
        // Asked twice: the line is told once.
        inside = InNewPidNamespace([&]() -> int {
            const int first = AskWhileHeld(c.ask, kName);
            if (first != kRefused) return first;
            std::string told;
            CaptureStderr([&] { return AskFor(c.ask, kName) == nullptr ? 0 : 1; }, &told);
            return GetLastError() == ERROR_NOT_SUPPORTED && told.empty() ? kRefused : kNoLine;
        });
        SKIP_WITHOUT_PID_NAMESPACE(inside);
        outcome = inside;
        // Still this namespace's own, held as before.
        EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(mutex, 0); }), WAIT_TIMEOUT);
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_EQ(OnOtherThread([&] {
                      const DWORD r = WaitForSingleObject(mutex, 0);
                      ReleaseMutex(mutex);
                      return r;
                  }),
                  WAIT_OBJECT_0);
        CloseHandle(mutex);
    }
    EXPECT_EQ(outcome, kRefused) << Describe(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, MutexAcrossNamespacesTest,
    ::testing::Values(AcrossCase{"held_outside_opened_inside", false, Ask::kOpen},
                      AcrossCase{"held_outside_created_inside", false, Ask::kCreate},
                      AcrossCase{"held_inside_opened_outside", true, Ask::kOpen},
                      AcrossCase{"held_inside_created_outside", true, Ask::kCreate},
                      AcrossCase{"held_inside_opened_beside", true, Ask::kOpen, true}),
    [](const ::testing::TestParamInfo<AcrossCase>& param) {
        return std::string(param.param.label);
    });

using MutexNamespaceTest = StoreTest;

// Two processes of one child namespace (its first process among them, whose threads have the
// smallest IDs) share a mutex as processes anywhere do: a waiter is handed it at the release,
// and gets it abandoned when its owner is killed holding it.
TEST_F(MutexNamespaceTest, WithinAChildNamespaceItWorksAsAnywhere) {
    const int status = InNewPidNamespace([] {
        HANDLE mine = CreateMutexA(nullptr, FALSE, "Inner");
        if (mine == nullptr) return 10;
        Signal holds;
        Signal holds_again;
        const pid_t other = ForkChild([&] {
            HANDLE theirs = OpenMutexA(SYNCHRONIZE, FALSE, "Inner");
            if (theirs == nullptr || WaitForSingleObject(theirs, 0) != WAIT_OBJECT_0) return 1;
            holds.Notify();
            std::this_thread::sleep_for(100ms);
            if (!ReleaseMutex(theirs)) return 2;
            // Taken again once the first process let go, and held until killed.
            if (WaitForSingleObject(theirs, 10000) != WAIT_OBJECT_0) return 3;
            holds_again.Notify();
            LingerUntilKilled();
        });
        if (other < 0 || holds.Await() != 'k') return 11;
        const auto start = Clock::now();
        if (WaitForSingleObject(mine, 10000) != WAIT_OBJECT_0) return 12;
        if (Clock::now() - start > 5s) return 13;  // handed over at the release, not later
        if (!ReleaseMutex(mine)) return 14;
        if (holds_again.Await() != 'k') return 15;
        ::kill(other, SIGKILL);
        if (WaitChild(other) != -1) return 16;
        if (WaitForSingleObject(mine, 10000) != WAIT_ABANDONED) return 17;
        if (!ReleaseMutex(mine) || WaitForSingleObject(mine, 0) != WAIT_OBJECT_0) return 18;
        return 0;
    });
    SKIP_WITHOUT_PID_NAMESPACE(status);
    EXPECT_EQ(status, 0);
}

// unshare(CLONE_NEWPID) leaves its caller where it was: its mutexes stay its own. Its children
// are in the new namespace, and a nested one below that is another again: each is refused the
// mutexes of the namespace above, and makes its own.
TEST_F(MutexNamespaceTest, ANamespaceBelowIsAnotherOne) {
    const int status = WaitChild(Spawn([] {
        HANDLE before = CreateMutexA(nullptr, FALSE, "Before");
        if (before == nullptr) return 10;
        if (!UnshareForChildren()) return kNoPidNamespace;
        HANDLE again = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "Before");
        if (again == nullptr || WaitForSingleObject(again, 0) != WAIT_OBJECT_0) return 11;
        if (!ReleaseMutex(again)) return 12;
        const pid_t init = ForkChild([] {
            std::string told;
            CaptureStderr([] { return OpenMutexA(SYNCHRONIZE, FALSE, "Before") == nullptr; },
                          &told);
            if (GetLastError() != ERROR_NOT_SUPPORTED || !IsRefusalLine(told, "Before")) return 1;
            HANDLE middle = CreateMutexA(nullptr, TRUE, "Middle");
            if (middle == nullptr || GetLastError() != ERROR_SUCCESS) return 2;
            if (!UnshareForChildren()) return 3;
            const pid_t nested = ForkChild([] {
                std::string nested_told;
                CaptureStderr([] { return CreateMutexA(nullptr, FALSE, "Middle") == nullptr; },
                              &nested_told);
                if (GetLastError() != ERROR_NOT_SUPPORTED || !IsRefusalLine(nested_told, "Middle"))
                    return 4;
                HANDLE own = CreateMutexA(nullptr, FALSE, "Below");
                return own != nullptr && WaitForSingleObject(own, 0) == WAIT_OBJECT_0 ? 0 : 5;
            });
            const int nested_status = WaitChild(nested);
            if (nested_status != 0) return nested_status;
            // Held all along, and still its own.
            return ReleaseMutex(middle) ? 0 : 6;
        });
        return init < 0 ? 13 : WaitChild(init);
    }));
    SKIP_WITHOUT_PID_NAMESPACE(status);
    EXPECT_EQ(status, 0);
}

// The record of the namespace is in the page, which every process of the user can write. A
// rewritten record makes the opens of the mutex's own namespace fail (error 50) while the
// handles already open go on working; written back, it opens again. Written with another
// namespace's identity, it lets that namespace in: a wrong answer, as a rewritten lock word
// gives, never a crash or a hang.
TEST_F(MutexNamespaceTest, ARewrittenRecordRefusesOrLetsIn) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Recorded");
    ASSERT_NE(mutex, nullptr);
    const std::vector<std::string> files = StoreFiles();
    ASSERT_EQ(files.size(), 1u);
    const int fd = ::open(Path(files[0]).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t recorded[2];
    ASSERT_EQ(::pread(fd, recorded, sizeof recorded, kNamespaceOffset),
              static_cast<ssize_t>(sizeof recorded));
    struct stat own;
    ASSERT_EQ(::stat("/proc/self/ns/pid", &own), 0);
    EXPECT_EQ(recorded[0], uint64_t{own.st_dev});
    EXPECT_EQ(recorded[1], uint64_t{own.st_ino});

    const uint64_t rewrites[][2] = {{0, 0},
                                    {~uint64_t{0}, ~uint64_t{0}},
                                    {recorded[0], recorded[1] + 1},
                                    {recorded[0] + 1, recorded[1]}};
    bool first = true;
    for (const auto& rewrite : rewrites) {
        SCOPED_TRACE(std::to_string(rewrite[0]) + ":" + std::to_string(rewrite[1]));
        ASSERT_EQ(::pwrite(fd, rewrite, sizeof recorded, kNamespaceOffset),
                  static_cast<ssize_t>(sizeof recorded));
        std::string told;
        CaptureStderr([] { return OpenMutexA(SYNCHRONIZE, FALSE, "Recorded") == nullptr; }, &told);
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
        if (first) {
            // Zeros, as an earlier layer left the record: told as such.
            EXPECT_TRUE(IsRefusalLine(told, "Recorded")) << told;
            EXPECT_NE(told.find("it records no PID namespace"), std::string::npos) << told;
        } else {
            EXPECT_EQ(told, "") << "told once per name";
        }
        first = false;
        SetLastError(0);
        EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Recorded"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
        // Another process of the namespace is refused too, and tells why.
        EXPECT_EQ(
            WaitChild(Spawn([] {
                std::string line;
                CaptureStderr([] { return OpenMutexA(SYNCHRONIZE, FALSE, "Recorded") == nullptr; },
                              &line);
                return GetLastError() == ERROR_NOT_SUPPORTED && IsRefusalLine(line, "Recorded") ? 0
                                                                                                : 1;
            })),
            0);
        // The handle open already takes and releases as before.
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex));
    }
    ASSERT_EQ(::pwrite(fd, recorded, sizeof recorded, kNamespaceOffset),
              static_cast<ssize_t>(sizeof recorded));
    HANDLE reopened = OpenMutexA(SYNCHRONIZE, FALSE, "Recorded");
    EXPECT_NE(reopened, nullptr);
    CloseHandle(reopened);

    // A process of a new namespace that writes its own namespace in gets a handle.
    const int status = InNewPidNamespace([&] {
        struct stat theirs;
        if (::stat("/proc/self/ns/pid", &theirs) != 0) return 1;
        const uint64_t identity[2] = {theirs.st_dev, theirs.st_ino};
        if (::pwrite(fd, identity, sizeof identity, kNamespaceOffset) !=
            static_cast<ssize_t>(sizeof identity)) {
            return 2;
        }
        return OpenMutexA(SYNCHRONIZE, FALSE, "Recorded") != nullptr ? 0 : 3;
    });
    ::close(fd);
    SKIP_WITHOUT_PID_NAMESPACE(status);
    EXPECT_EQ(status, 0);
    CloseHandle(mutex);
}

// What the layer makes of a process that cannot see its PID namespace: without /proc it is
// refused every named mutex, and told to mount /proc; on a kernel without PID namespaces
// (no link for one, /proc there) all processes are in one, and share mutexes.
int FailProcStat(int dir, const char* path, struct stat* st, int flags) {
    const std::string p = path;
    if (p == "/proc/self/ns/pid" || (fail_proc_self && p == "/proc/self")) {
        errno = ENOENT;
        return -1;
    }
    return posix::DefaultSyscalls().fstatat(dir, path, st, flags);
}

TEST_F(MutexNamespaceTest, WithoutProcEveryNamedMutexIsRefused) {
    HANDLE before = CreateMutexA(nullptr, FALSE, "Before");
    ASSERT_NE(before, nullptr);
    // In a child, which looks its namespace up afresh (a process looks once).
    const int status = WaitChild(Spawn([] {
        posix::Sys().fstatat = &FailProcStat;
        fail_proc_self = true;
        std::string told;
        CaptureStderr([] { return CreateMutexA(nullptr, FALSE, "NoProc") != nullptr; }, &told);
        if (GetLastError() != ERROR_NOT_SUPPORTED) return 1;
        if (!IsRefusalLine(told, "NoProc", "; mount /proc\n")) return 2;
        std::string told_before;
        CaptureStderr([] { return OpenMutexA(SYNCHRONIZE, FALSE, "Before") != nullptr; },
                      &told_before);
        if (GetLastError() != ERROR_NOT_SUPPORTED) return 3;
        if (!IsRefusalLine(told_before, "Before", "; mount /proc\n")) return 4;
        // Unnamed mutexes are never shared, and need no namespace.
        if (CreateMutexA(nullptr, TRUE, nullptr) == nullptr) return 5;
        // No link for the namespace, but /proc there: a kernel without PID namespaces.
        fail_proc_self = false;
        HANDLE one = CreateMutexA(nullptr, TRUE, "OneForAll");
        if (one == nullptr) return 6;
        const int theirs = WaitChild(Spawn([] {
            HANDLE shared = OpenMutexA(SYNCHRONIZE, FALSE, "OneForAll");
            return shared != nullptr && WaitForSingleObject(shared, 0) == WAIT_TIMEOUT ? 0 : 1;
        }));
        return theirs == 0 ? 0 : 7;
    }));
    EXPECT_EQ(status, 0);
    for (const std::string& file : StoreFiles()) {
        EXPECT_EQ(file.find("NoProc"), std::string::npos) << "the refused creation left " << file;
    }
    CloseHandle(before);
}

}  // namespace
}  // namespace win32::testing
