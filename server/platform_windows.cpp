// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "server/platform.h"
#include "server/stop_request.h"
#include "win32/win32.h"

namespace share_server {
namespace {

// Runs in a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleControl(DWORD control) {
    // Returning TRUE for Ctrl+C or Ctrl+Break keeps the system's default handler from ending the
    // process; FALSE passes the event on to the next handler.
    switch (control) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            ProcessStopRequest().Make();
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

// In text mode the C runtime would write each newline as a carriage return and a newline.
void UseBinaryStdout() {
    _setmode(_fileno(stdout), _O_BINARY);
}

void InstallStopHandlers() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::FILE* OpenLogFile(const std::string& path) {
    return std::fopen(path.c_str(), "wb");
}

}  // namespace share_server
