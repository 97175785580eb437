// SPDX-License-Identifier: MIT
#include "peer_process.h"
#include "win32/win32.h"

namespace conformance {

// Starts a second copy of the running program with CreateProcessA and waits for its exit code.
// StartPeer leaves an open process handle in the PeerProcess, and WaitPeer closes it on every
// path, so each started peer is to be waited for once.
unsigned long CurrentProcessId() {
    return GetCurrentProcessId();
}

bool StartPeer(const char* argv0, const std::vector<std::string>& args, PeerProcess* peer) {
    char exe[32768];
    DWORD n = GetModuleFileNameA(nullptr, exe, static_cast<DWORD>(sizeof exe));
    // A result equal to the buffer size means the path was cut short, so argv0 is used then too.
    std::string path = (n > 0 && n < sizeof exe) ? std::string(exe, n) : std::string(argv0);
    // The arguments are object-name prefixes and words without quotes or
    // trailing backslashes, so quoting each one is enough.
    std::string command_line = "\"" + path + "\"";
    for (const std::string& arg : args) {
        command_line += " \"" + arg + "\"";
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
        return false;
    }
    // The thread handle is not needed for waiting; the process handle stays open for WaitPeer.
    CloseHandle(info.hThread);
    peer->native = reinterpret_cast<std::intptr_t>(info.hProcess);
    return true;
}

int WaitPeer(PeerProcess* peer, unsigned timeout_ms) {
    HANDLE process = reinterpret_cast<HANDLE>(peer->native);
    int result = -1;
    DWORD waited = WaitForSingleObject(process, timeout_ms);
    if (waited == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(process, &code)) {
            result = static_cast<int>(code);
        }
    } else {
        // TerminateProcess returns before the process is gone, hence the second wait of up to ten
        // seconds. The result stays -1.
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
    }
    CloseHandle(process);
    return result;
}

bool AllowManyHandles(unsigned) {
    return true;  // a process may hold millions of handles
}

}  // namespace conformance
