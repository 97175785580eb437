// SPDX-License-Identifier: MIT
// What share-server needs of its platform beyond the Win32 objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "win32/win32.h"

namespace share_server {

// Makes standard output pass bytes as they are.
void UseBinaryStdout();

// Arranges for SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl+C, Ctrl+Break,
// closing the console) to ask the server to stop instead of killing it, and for
// a write to a pipe whose reader left to fail (EPIPE) rather than kill it.
// Called before the server starts any other thread.
void InstallStopHandlers();

// Whether a stop has been asked for.
bool StopRequested();

// Asks for a stop from within the server (not from a signal handler).
void RequestStop();

// From now on a stop also sets `event`, so that a wait on it ends; a stop
// asked for earlier sets it at once.
void WakeOnStop(HANDLE event);

// Returns once a stop requested has set the event of WakeOnStop (at once when
// none was requested).
void AwaitStopMade();

// Sleeps `milliseconds`, or until a stop is asked for.
void SleepMilliseconds(std::uint32_t milliseconds);

// Maps `size` bytes of the file at `path` for reading and writing, shared, so
// that what is stored there outlives the process. The file is made (for this
// user only) when missing, and refused when it is not a plain file of this
// user's with one link, or (POSIX) not in a directory that only this user may
// write. Its space is reserved now, so a full disk means no record rather than
// a fault later. `*fresh` tells that its bytes were made now (zeros). Null on
// failure (also for an empty path), with `*error` set.
void* MapRecordFile(const std::string& path, std::size_t size, bool* fresh, std::string* error);
void UnmapRecordFile(void* memory, std::size_t size);
void RemoveRecordFile(const std::string& path);

// Where the server keeps its record: one file per object store and user, in a
// directory that only the user may write (POSIX: the object store when it is
// the user's own, else the runtime directory). Empty when there is none.
std::string DefaultRecordPath();

// Opens the --log file for writing, made readable by this user alone when new.
// Null on failure, with errno set.
std::FILE* OpenLogFile(const std::string& path);

}  // namespace share_server
