// SPDX-License-Identifier: MIT
// Starting and reaping a second instance of the conformance program, and room
// for many handles: what the program needs that the Win32 subset does not
// offer, so each platform has its own small implementation beside this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace conformance {

// A started peer: a process id on POSIX, a process handle on Windows.
struct PeerProcess {
    std::intptr_t native = 0;
};

// The id of the calling process, used to keep object names apart between runs.
unsigned long CurrentProcessId();

// Starts this same program with `args` (argv[1] onward) and no inherited
// handles. `argv0` is the caller's argv[0], used only where the platform
// cannot name the running executable itself. Returns false when the program
// could not be started.
bool StartPeer(const char* argv0, const std::vector<std::string>& args, PeerProcess* peer);

// Waits up to `timeout_ms` for the peer to end and returns its exit status.
// A peer still running at the deadline is killed and -1 is returned; -1 also
// stands for any failure to wait.
int WaitPeer(PeerProcess* peer, unsigned timeout_ms);

// Lets the process hold `count` more handles than usual at once (on POSIX each
// object's handle costs a descriptor). False when it cannot.
bool AllowManyHandles(unsigned count);

}  // namespace conformance
