// SPDX-License-Identifier: MIT
// The console on Windows: the C runtime's low-level I/O and its console key
// read.
#include <conio.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "client/console.h"
#include "win32/win32.h"

void UseBinaryStandardStreams(void) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

void KeepWriteFailuresAsErrors(void) {
    // A write to a closed pipe fails with an error; there is no signal.
}

const char* OutputErrorText(int error) {
    // The C runtime has no errno for a pipe whose reader has gone (the
    // system says ERROR_NO_DATA, Wine ERROR_PIPE_NOT_CONNECTED) and says
    // EINVAL; the system's code, which it keeps in _doserrno, tells that case
    // apart.
    if (error == EINVAL) {
        switch (_doserrno) {
            case ERROR_BROKEN_PIPE:
            case ERROR_NO_DATA:
            case ERROR_PIPE_NOT_CONNECTED:
                return strerror(EPIPE);
            default:
                break;
        }
    }
    return strerror(error);
}

long ReadInputChunk(int fd, char* buffer, size_t size, FILE* pending_output) {
    // There is no cheap test for waiting input that works on consoles, pipes
    // and files alike, so flush before every read; reads are large, so piped
    // input still costs one flush per chunk, not one per line.
    fflush(pending_output);
    unsigned count = size < INT_MAX ? static_cast<unsigned>(size) : static_cast<unsigned>(INT_MAX);
    return static_cast<long>(_read(fd, buffer, count));
}

int KeyWaitFollows(void) {
    // _getch reads the console's keyboard, whatever standard input is. Without
    // a console there is no key to wait for.
    HANDLE console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (console == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD mode = 0;
    BOOL is_console = GetConsoleMode(console, &mode);
    CloseHandle(console);
    return is_console ? 1 : 0;
}

void WaitForKey(void) {
    if (KeyWaitFollows()) {
        _getch();
    }
}
