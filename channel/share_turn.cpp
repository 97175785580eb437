// SPDX-License-Identifier: MIT
#include "channel/share_turn.h"

HANDLE OpenShareTurn(void) {
    return CreateMutexA(NULL, FALSE, SHARE_TURN_NAME);
}

// The client that held the turn died after it copied its request into the
// view and before it read the reply. The server answers only what it was
// sent, one request at a time, so the dead request is withdrawn if the
// server has not taken it yet; otherwise the reply to it, given or to come,
// is the next one signalled.
static void ClearAbandonedExchange(const ShareChannel* channel) {
    if (WaitForSingleObject(channel->hEventSend, 0) == WAIT_OBJECT_0) {
        return;  // never taken: nothing else follows from it
    }
    WaitForSingleObject(channel->hEventRecv, SHARE_ABANDONED_REPLY_MILLISECONDS);
}

void TakeShareTurn(HANDLE turn, const ShareChannel* channel) {
    if (turn == NULL) {
        return;
    }
    if (WaitForSingleObject(turn, INFINITE) == WAIT_ABANDONED) {
        ClearAbandonedExchange(channel);
    }
}

void ReleaseShareTurn(HANDLE turn) {
    if (turn != NULL) {
        ReleaseMutex(turn);
    }
}
