#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

#include "server/platform.h"
#include "win32/win32.h"

namespace share_server {
namespace {

std::atomic<bool> stop_requested{false};

BOOL WINAPI OnConsoleControl(DWORD control) {
    switch (control) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            stop_requested = true;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void UseBinaryStdout() {
    _setmode(_fileno(stdout), _O_BINARY);
}

void InstallStopHandlers() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StopRequested() {
    return stop_requested;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

}  // namespace share_server
