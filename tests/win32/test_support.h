// SPDX-License-Identifier: MIT
// Helpers of the layer's tests: a private object store per test, and child processes.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness/private_store.h"
#include "harness/process.h"
#include "tests/support/files.h"
#include "tests/win32/on_other_thread.h"
#include "win32/posix/unique_fd.h"

namespace win32::testing {

// Gives each test a store of its own, which this process uses, removed afterwards.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(private_store_.Create("win32-test", &error)) << error;
        private_store_.UseHere();
        store_ = private_store_.dir();
    }

    void TearDown() override { private_store_.Remove(); }

    // The names of the files in the store, sorted.
    std::vector<std::string> StoreFiles() const { return share_test::StoreEntries(store_); }

    std::string Path(const std::string& file) const { return store_ + "/" + file; }

    harness::PrivateStore private_store_;
    std::string store_;  // the store's directory
};

// Child processes: a function run in a fork, and its exit code awaited with a time-out.
using harness::Spawn;
using harness::WaitChild;

// For a child that must stay alive until its parent kills it: waits, but not forever.
[[noreturn]] inline void LingerUntilKilled() {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    ::_exit(98);
}

// The calling thread's ID, as /proc names it.
inline pid_t ThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether the thread `tid` (of any process) sleeps in the kernel on a futex (a
// priority-inheritance futex's waiters sleep in the kernel's rt_mutex).
inline bool AsleepOnFutex(pid_t tid) {
    std::ifstream wchan("/proc/" + std::to_string(tid) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where.find("futex") != std::string::npos || where.find("rt_mutex") != std::string::npos;
}

// Waits until every thread of `tids` sleeps on a futex at once; false after `timeout`.
inline bool AwaitAsleep(const std::vector<pid_t>& tids,
                        std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool all = true;
        for (const pid_t tid : tids) all = all && AsleepOnFutex(tid);
        if (all) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Waits up to `timeout` for `count` to reach `expected`.
inline bool AwaitCount(const std::atomic<int>& count, int expected,
                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count.load() < expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A pipe a child uses to tell its parent that it got somewhere.
class Signal {
  public:
    Signal() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read_end_.Reset(fds[0]);
            write_end_.Reset(fds[1]);
        }
    }

    void Notify(char what = 'k') { (void)!::write(write_end_.Get(), &what, 1); }

    // The byte a child sent, or 0 when every writer is gone without one.
    char Await() {
        write_end_.Reset();
        char what = 0;
        return ::read(read_end_.Get(), &what, 1) == 1 ? what : 0;
    }

  private:
    win32::posix::UniqueFd read_end_;
    win32::posix::UniqueFd write_end_;
};

// The status RunPrivately's child ends with when it cannot have a mount namespace.
inline constexpr int kNoNamespace = 77;

// Runs `body` (as root) in a child with a mount namespace of its own, where it may mount
// what it likes without touching the machine's; returns the child's exit status, or
// kNoNamespace when there is no root or no namespace to be had.
inline int RunPrivately(const std::function<int()>& body) {
    if (::geteuid() != 0) return kNoNamespace;
    return WaitChild(Spawn([&] {
        if (::unshare(CLONE_NEWNS) != 0) return kNoNamespace;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
        return body();
    }));
}

}  // namespace win32::testing
