// The console on Windows: the C runtime's low-level I/O and its console key
// read.
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <limits.h>

#include "client/console.h"
#include "win32/win32.h"

void UseBinaryStandardStreams(void) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

void KeepWriteFailuresAsErrors(void) {
    // A write to a closed pipe fails with an error; there is no signal.
}

long ReadInputChunk(int fd, char* buffer, size_t size, FILE* pending_output) {
    // There is no cheap test for waiting input that works on consoles, pipes
    // and files alike, so flush before every read; reads are large, so piped
    // input still costs one flush per chunk, not one per line.
    fflush(pending_output);
    unsigned count = size < INT_MAX ? static_cast<unsigned>(size) : static_cast<unsigned>(INT_MAX);
    return static_cast<long>(_read(fd, buffer, count));
}

void WaitForKey(void) {
    // _getch reads the console's keyboard, whatever standard input is. Without
    // a console there is no key to wait for.
    HANDLE console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (console == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    BOOL is_console = GetConsoleMode(console, &mode);
    CloseHandle(console);
    if (!is_console) {
        return;
    }
    _getch();
}
