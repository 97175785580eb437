// SPDX-License-Identifier: MIT
// The client's platform-specific dealings with the console: its standard
// streams, the reading of input, and the key wait after a start-up failure.
// console_posix.cpp and console_windows.cpp implement them.
#ifndef CLIENT_CONSOLE_H
#define CLIENT_CONSOLE_H

#include <stddef.h>
#include <stdio.h>

// Makes the standard streams pass bytes as they are, without translation of
// line ends.
void UseBinaryStandardStreams(void);

// Reads up to `size` bytes of input from `fd` into `buffer`. Before a read that
// may block, `pending_output` is flushed, so that everything printed so far is
// out before the client waits for more input; when input is already waiting
// nothing is flushed, so piped input is not slowed by a write per line.
// Returns the number of bytes read, 0 at the end of input, -1 on an error.
long ReadInputChunk(int fd, char* buffer, size_t size, FILE* pending_output);

// Whether WaitForKey would wait: there is a console to read a key from, and
// the client is not a background job of its terminal.
int KeyWaitFollows(void);

// Waits for one key press on the console, without echo and without waiting for
// Enter, and discards it. Returns at once when there is no console to read a
// key from, or when the client runs as a background job of its terminal.
void WaitForKey(void);

// Makes a failed write to a closed pipe an error that the client sees, not a
// signal that ends it on the spot.
void KeepWriteFailuresAsErrors(void);

// The words that name `error`, the errno that a failed write to the output
// left, for the client's message on standard error.
const char* OutputErrorText(int error);

#endif  // CLIENT_CONSOLE_H
