// SPDX-License-Identifier: MIT
// The flush that a client asks for when it takes the turn abandoned (see
// channel/share_turn.h): the page of counters and the two events, and the
// server's half of the flush.
#pragma once

#include "channel/share_turn.h"
#include "library/handle.h"
#include "library/notices.h"
#include "library/stop_signal.h"

namespace share_library {

class TurnFlush {
  public:
    // Creates (or opens, when clients still hold them) the three objects.
    // Without them the server serves as before, and clients do without.
    void Create(const Notices& notices);

    explicit operator bool() const { return static_cast<bool>(view_); }

    // Whether a client asked for a flush that is not served yet.
    bool Asked() const;

    // Serves the flushes asked so far: once the signal of the last on the
    // send event is out, takes it back (unless the wake took it) with any
    // reply that nobody took, answering nothing. Returns false when a stop
    // came first, or the wait failed.
    bool Serve(HANDLE send_event, HANDLE recv_event, StopSignal& stop, const Notices& notices);

    // Wakes the flushing client, which then reads the counter: for a server
    // that takes over from one that may have died just before it did.
    void SignalDone() const;

  private:
    ShareFlushPage* Page() const;

    Handle page_;
    MappedView view_;
    Handle sent_;
    Handle flushed_;
};

}  // namespace share_library
