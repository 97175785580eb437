// SPDX-License-Identifier: MIT
// The one way the tests and the benchmark run a function in a child process
// and await it: what WaitChild and AwaitExit report for each way a child ends,
// and that no child outlives the process that started it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "harness/process.h"

namespace harness {
namespace {

using namespace std::chrono_literals;

// Whether `pid` is gone or a zombie nobody has reaped yet: dead either way.
bool Dead(pid_t pid) {
    // A process that is gone has no stat file, so the failed read means dead.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The name in parentheses may itself hold spaces or ')', so the state letter is found from the
    // last ')': in "12 (a) b) Z 1" that is index 8, and the state is at 10.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls instead of waiting, so it also works for a process that is not this one's child. False
// means it was still alive at the deadline.
bool AwaitDead(pid_t pid, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Dead(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(HarnessSpawn, WaitChildGivesTheExitCodeOrMinusOne) {
    struct Case {
        const char* name;
        int (*body)();
        int expected;
    };
    // The two signal deaths share -1, while exit codes come through unchanged. The ", 0" gives the
    // lambda around abort, which returns void, the int result that `body` needs.
    const Case cases[] = {
        {"exits 0", [] { return 0; }, 0},
        {"exits 42", [] { return 42; }, 42},
        {"killed by a signal", [] { return ::raise(SIGKILL), 0; }, -1},
        {"aborts", [] { return ::abort(), 0; }, -1},
    };
    for (const Case& c : cases) {
        const pid_t pid = Spawn(c.body);
        ASSERT_GT(pid, 0) << c.name;
        EXPECT_EQ(WaitChild(pid), c.expected) << c.name;
    }
}

TEST(HarnessSpawn, AwaitExitKillsAChildPastItsTimeOut) {
    const pid_t pid = Spawn([] {
        ::pause();
        return 0;
    });
    ASSERT_GT(pid, 0);
    int looks = 0;
    // The child never ends by itself, so the 50 ms must run out, with the callback called in the
    // meantime.
    const ExitStatus exit = AwaitExit(pid, 50ms, [&] {
        ++looks;
        std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(exit.timed_out);
    EXPECT_EQ(exit.signal, SIGKILL);
    // The status follows the shell's convention for a signal death: 128 + 9 = 137.
    EXPECT_EQ(exit.status, 128 + SIGKILL);
    EXPECT_GT(looks, 0) << "`meanwhile` runs between two looks";
    EXPECT_TRUE(Dead(pid)) << "reaped, not left running";
    // AwaitExit has already reaped the child, so a second wait has nothing to collect.
    EXPECT_EQ(WaitChild(pid), -1) << "no longer a child";
}

TEST(HarnessSpawn, WaitChildOfATimedOutChildIsMinusOne) {
    const pid_t pid = Spawn([] {
        ::pause();
        return 0;
    });
    ASSERT_GT(pid, 0);
    // WaitChild reports a time-out with the same -1 as a signal death, so its result alone cannot
    // tell the two apart.
    EXPECT_EQ(WaitChild(pid, 20ms), -1);
    EXPECT_TRUE(Dead(pid));
}

TEST(HarnessSpawn, AChildDiesWithItsParent) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Only the middle process learns the grandchild's pid, so it sends it through the pipe, then
    // stays alive until it is killed.
    const pid_t parent = Spawn([&] {
        const pid_t grandchild = Spawn([] {
            ::pause();
            return 0;
        });
        (void)!::write(pipe_fds[1], &grandchild, sizeof grandchild);
        ::pause();
        return 0;
    });
    ASSERT_GT(parent, 0);
    pid_t grandchild = -1;
    // The read blocks until the pid has been written, so the kill below cannot come before the
    // grandchild exists.
    ASSERT_EQ(::read(pipe_fds[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_GT(grandchild, 0);
    // SIGKILL cannot be caught, so the middle process gets no chance to end the grandchild itself.
    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    EXPECT_EQ(WaitChild(parent), -1);
    // The grandchild is not a child of this process and cannot be awaited with waitpid, hence the
    // polling.
    EXPECT_TRUE(AwaitDead(grandchild)) << "the grandchild outlived its parent";
}

}  // namespace
}  // namespace harness
