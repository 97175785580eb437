// SPDX-License-Identifier: MIT
#include "library/owed_answer.h"

#include <chrono>

namespace share_library {
namespace {

// A restarted server that finds a client in the middle of an exchange gives it
// this long to move on by itself (send its request, or give back the turn
// after reading its reply) before it takes it to be waiting for an answer that
// the killed server owed it. A live client does either within microseconds.
constexpr std::chrono::milliseconds kSettleTime{1000};

// Whether an event is set, leaving it as it was.
bool IsSet(HANDLE event, DWORD wait_milliseconds = 0) {
    if (WaitForSingleObject(event, wait_milliseconds) != WAIT_OBJECT_0) {
        return false;
    }
    SetEvent(event);
    return true;
}

}  // namespace

Owed OwedAnswer(RequestRecord::Phase phase, HANDLE send_event, HANDLE recv_event, HANDLE turn) {
    using Phase = RequestRecord::Phase;
    if (phase == Phase::kNone) {
        return Owed::kNothing;
    }
    // A request sent since the killed server died: the one who sent it does
    // not wait for anything older (a client sends only in its turn, and it
    // would not have the turn while another waited).
    if (IsSet(send_event)) {
        return Owed::kNothing;
    }
    if (phase == Phase::kTaken) {
        return Owed::kRequestInView;
    }
    if (phase == Phase::kAnswering) {
        return Owed::kRecordedRequest;
    }
    // Waiting, or signalling: the killed server may have taken a request just
    // before it died, or signalled its reply just before.
    if (IsSet(recv_event) || turn == nullptr) {
        return Owed::kNothing;  // a reply is there for its client to take
    }
    auto settled_by = std::chrono::steady_clock::now() + kSettleTime;
    do {
        DWORD status = WaitForSingleObject(turn, 0);
        if (status == WAIT_OBJECT_0 || status == WAIT_ABANDONED) {
            // No client is inside an exchange (or the one that was has died):
            // nobody waits.
            ReleaseMutex(turn);
            return Owed::kNothing;
        }
        if (IsSet(send_event, 10)) {
            return Owed::kNothing;  // the client had its reply and sent the next request
        }
    } while (std::chrono::steady_clock::now() < settled_by);
    // A client holds the turn and sends nothing: it waits for an answer.
    return phase == Phase::kWaiting ? Owed::kRequestInView : Owed::kSignal;
}

}  // namespace share_library
