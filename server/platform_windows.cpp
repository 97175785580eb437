#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "server/platform.h"
#include "server/stop_request.h"

namespace share_server {
namespace {

StopRequest stop_request;

// Runs in a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleControl(DWORD control) {
    switch (control) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            stop_request.Make();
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
    return stop_request.Made();
}

void WakeOnStop(HANDLE event) {
    stop_request.WakeOnStop(event);
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    stop_request.Sleep(std::chrono::milliseconds(milliseconds));
}

}  // namespace share_server
