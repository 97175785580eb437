// SPDX-License-Identifier: MIT
// The server's life as its clients watch it (see channel/share_server_life.h):
// the lock it holds from its start to its end, so that its death, however it
// comes, hands the lock to the watchers (as abandoned) and a clean end gives
// it back; and the "up" event it sets once it holds the lock.
#pragma once

#include "library/handle.h"
#include "library/notices.h"

namespace share_library {

class ServerLock {
  public:
    enum class Taken { kYes, kHeldByAnother, kFailed };

    ServerLock() = default;
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;
    ~ServerLock();

    // Creates or opens the lock and takes it. A lock that exists already is
    // held by a running server for good, or by a client's watcher for a
    // moment, or by nobody (a dead server's, kept by its clients): only the
    // first refuses.
    Taken Take(const Notices& notices);

    // Creates the "up" event and sets it: watching clients learn that this
    // server has taken over.
    bool Announce(const Notices& notices);

  private:
    Handle lock_;
    bool held_ = false;
    Handle up_;
};

}  // namespace share_library
