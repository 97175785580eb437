#include <pthread.h>
#include <signal.h>

#include <thread>

#include "server/platform.h"
#include "server/stop_request.h"

namespace share_server {
namespace {

StopRequest stop_request;

// The signals that ask for a stop, taken by a thread of their own with
// sigwait(2): no handler runs inside the server's waits, and the server
// sleeps in them without looking at a flag now and then.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

void WatchStopSignals() {
    const sigset_t signals = StopSignals();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&signals, &signal_number) == 0) {
            stop_request.Make();
        }
    }
}

}  // namespace

void UseBinaryStdout() {}

void InstallStopHandlers() {
    // Blocked here, so in every thread started from now on too.
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(WatchStopSignals).detach();
}

bool StopRequested() {
    return stop_request.Made();
}

void WakeOnStop(HANDLE event) {
    stop_request.WakeOnStop(event);
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    stop_request.Sleep(std::chrono::milliseconds(milliseconds));
}

}  // namespace share_server
