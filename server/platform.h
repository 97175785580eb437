// What share-server needs of its platform beyond the Win32 objects.
#pragma once

#include <cstdint>

namespace share_server {

// Makes standard output pass bytes as they are.
void UseBinaryStdout();

// Arranges for SIGINT and SIGTERM (on Windows: Ctrl+C, Ctrl+Break, closing the
// console) to ask the server to stop instead of killing it.
void InstallStopHandlers();

// Whether a stop has been asked for.
bool StopRequested();

void SleepMilliseconds(std::uint32_t milliseconds);

}  // namespace share_server
