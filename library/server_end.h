// SPDX-License-Identifier: MIT
// The server's end of the channel, written once: the share objects, the
// clients' turn and its flush, the server's lock and "up" event, and the
// record of the request in flight. Its steps: Start (take the lock, create
// the objects), Recover (settle what a killed server left), Next and Reply
// (one exchange), Finish (leave nothing in flight that the next server must
// not answer). The C API (share_server_api.h) is a thin shell over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/share_exchange.h"
#include "library/handle.h"
#include "library/notices.h"
#include "library/request_record.h"
#include "library/server_lock.h"
#include "library/share_server_api.h"
#include "library/stop_signal.h"
#include "library/turn_flush.h"

namespace share_library {

// The system's error code of this thread's last failure, and the call that
// keeps it: returns `status`.
std::uint32_t LastSystemError();
int SystemFailure(int status, std::uint32_t error);

class ServerEnd {
  public:
    ServerEnd() = default;
    ServerEnd(const ServerEnd&) = delete;
    ServerEnd& operator=(const ServerEnd&) = delete;
    ~ServerEnd();

    // A share_server_status.
    int Start(const share_server_config& config);
    int Next(std::uint32_t timeout_ms, const char** request, std::size_t* length);
    int Reply(const char* reply, std::size_t length);
    int ReplyInView();
    int View(char** view, std::size_t* length) const;
    std::size_t ReplyCapacity() const { return view_.length() > 0 ? view_.length() - 1 : 0; }
    void Stop() { stop_.Make(); }

  private:
    // Serves what a killed server left: an unfinished flush first, then the
    // answer it owed (a request to hand over, or a signal to give).
    // Returns whether a request is to be handed over (in request_).
    bool Recover();
    // Serves every flush asked; returns whether one was.
    bool ServeFlushes();
    // Hands over request_: kept in the record first.
    int HandOver(const char** request, std::size_t* length);
    // Signals the reply in the view to the client.
    int Signal();
    // A reply still signalled when the next request arrives was never taken:
    // its client died waiting (a live client sends its next request only
    // after it took its reply, and the next client clears what a dead one
    // left before it sends).
    void TakeBackUntakenReply();
    void SetPhase(RequestRecord::Phase phase);
    // The clean end: see ~ServerEnd.
    void Finish();

    // kNew: not started (or finished); kRecovering: started, what a killed
    // server left not yet settled; kHolding: a request handed over waits for
    // its reply.
    enum class State { kNew, kRecovering, kWaiting, kHolding };

    Notices notices_;
    // Declared in the order of creation, so they are released in reverse and
    // the lock, which tells the clients that the server has gone, last.
    ServerLock lock_;
    Handle send_event_;
    Handle recv_event_;
    Handle file_share_;
    MappedView view_;
    Handle turn_;
    TurnFlush flush_;
    RequestRecord record_;
    ShareServerEnd end_{};

    StopSignal stop_;
    State state_ = State::kNew;
    // Objects that exist already are held by clients of a server that has
    // ended, one of which may still wait for its reply.
    bool objects_outlived_a_server_ = false;
    bool reply_outstanding_ = false;
    std::string request_;
};

}  // namespace share_library
