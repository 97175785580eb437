#include <signal.h>
#include <time.h>

#include <cerrno>

#include "server/platform.h"

namespace share_server {
namespace {

volatile sig_atomic_t stop_requested = 0;

void OnStopSignal(int) {
    stop_requested = 1;
}

}  // namespace

void UseBinaryStdout() {}

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() {
    return stop_requested != 0;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR && !StopRequested()) {
    }
}

}  // namespace share_server
