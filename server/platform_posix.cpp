// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "server/platform.h"
#include "server/stop_request.h"

namespace share_server {
namespace {

// The signals that ask for a stop, taken by a thread of their own with
// sigwait(2): no handler runs inside the server's waits, and the server
// sleeps in them without looking at a flag now and then.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The terminal closed: a stop like any other, so the record is settled.
    sigaddset(&signals, SIGHUP);
    return signals;
}

void WatchStopSignals() {
    const sigset_t signals = StopSignals();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&signals, &signal_number) == 0) {
            ProcessStopRequest().Make();
        }
    }
}

}  // namespace

void UseBinaryStdout() {}

void InstallStopHandlers() {
    // Blocked here, so in every thread started from now on too.
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a pipe whose reader left (--log=-) fails with EPIPE instead, which the
    // server reports in one line.
    signal(SIGPIPE, SIG_IGN);
    std::thread(WatchStopSignals).detach();
}

std::FILE* OpenLogFile(const std::string& path) {
    // The users' requests: readable by this user alone when the file is new.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return file;
}

}  // namespace share_server
