// What share-server needs of its platform beyond the Win32 objects.
#pragma once

#include <cstdint>

#include "win32/win32.h"

namespace share_server {

// Makes standard output pass bytes as they are.
void UseBinaryStdout();

// Arranges for SIGINT and SIGTERM (on Windows: Ctrl+C, Ctrl+Break, closing the
// console) to ask the server to stop instead of killing it. Called before the
// server starts any other thread.
void InstallStopHandlers();

// Whether a stop has been asked for.
bool StopRequested();

// From now on a stop also sets `event`, so that a wait on it ends; a stop
// asked for earlier sets it at once.
void WakeOnStop(HANDLE event);

// Sleeps `milliseconds`, or until a stop is asked for.
void SleepMilliseconds(std::uint32_t milliseconds);

}  // namespace share_server
