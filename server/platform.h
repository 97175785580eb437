// SPDX-License-Identifier: MIT
// What share-server needs of its platform beyond the Win32 objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "library/share_server_api.h"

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

// From now on a stop also stops `server`, so that its wait for a request
// ends; a stop asked for earlier stops it at once. With nullptr, no longer;
// once that returns, no stop is still inside the server.
void StopServerOnStop(share_server_end* server);

// Sleeps `milliseconds`, or until a stop is asked for.
void SleepMilliseconds(std::uint32_t milliseconds);

// Opens the --log file for writing, made readable by this user alone when new.
// Null on failure, with errno set.
std::FILE* OpenLogFile(const std::string& path);

}  // namespace share_server
