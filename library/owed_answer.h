// SPDX-License-Identifier: MIT
// Restart recovery: what a server that starts on objects a killed server
// served still owes, read from the killed server's record against the
// objects.
#pragma once

#include "library/request_record.h"
#include "win32/win32.h"

namespace share_library {

enum class Owed {
    kNothing,
    kRequestInView,    // an answer to the request in the view
    kRecordedRequest,  // an answer to the request in the record
    kSignal,           // the signal of the reply that is in the view already
};

// A client that waits for an answer holds the turn and has not set the send
// event again.
Owed OwedAnswer(RequestRecord::Phase phase, HANDLE send_event, HANDLE recv_event, HANDLE turn);

}  // namespace share_library
