// SPDX-License-Identifier: MIT
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "harness/process.h"
#include "peer_process.h"

// Starts a second copy of the running program as a child process, waits for it, and raises the
// soft descriptor limit. StartPeer stores the child's pid in the PeerProcess and WaitPeer reads it
// back, so a successful StartPeer must come first.
extern char** environ;

namespace conformance {

namespace {

// The program that starts this one again: the script that runs it under an emulator when
// one does (the emulator's own /proc/self/exe names a program the kernel cannot start),
// else this very file.
std::string OwnExecutable(const char* argv0) {
    const char* emulated = std::getenv("SHARE_EMULATED_SELF");
    if (emulated != nullptr && emulated[0] != '\0') {
        return emulated;
    }
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        return std::string(path, static_cast<size_t>(n));
    }
    return argv0;
}

}  // namespace

unsigned long CurrentProcessId() {
    return static_cast<unsigned long>(getpid());
}

bool StartPeer(const char* argv0, const std::vector<std::string>& args, PeerProcess* peer) {
    std::string exe = OwnExecutable(argv0);
    std::vector<char*> argv;
    argv.push_back(exe.data());
    // argv keeps raw pointers into these strings, so the vector must not change once they are
    // taken.
    std::vector<std::string> copies(args);
    for (std::string& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = harness::Spawn([&] {
        execve(exe.c_str(), argv.data(), environ);
        // Reached when execve fails, since a successful execve does not return.
        return 127;
    });
    if (pid < 0) {
        return false;
    }
    peer->native = pid;
    return true;
}

int WaitPeer(PeerProcess* peer, unsigned timeout_ms) {
    return harness::WaitChild(static_cast<pid_t>(peer->native),
                              std::chrono::milliseconds(timeout_ms));
}

bool AllowManyHandles(unsigned count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    const rlim_t wanted = limit.rlim_cur + count;
    // An unlimited soft limit is left alone, because the sum above would have wrapped.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max ? wanted : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The limit is read again because the setrlimit result is not checked and the hard limit may
    // have capped the raise. A count of 1000 needs at least 1064 here.
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
           (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= count + 64);
}

}  // namespace conformance
