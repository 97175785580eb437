// SPDX-License-Identifier: MIT
#include "channel/share_exchange.h"

#include <string.h>

#include "channel/share_view.h"

// Moves requests and replies through the shared view for both ends. A request needs `length` + 1
// bytes of room there. The read functions return the view's own address, not a copy, so the next
// text written at byte 0 replaces what they returned.
void WriteShareRequest(const ShareChannel* channel, const char* request, size_t length) {
    memcpy(channel->pShareView, request, length);
    channel->pShareView[length] = '\0';
}

DWORD ExchangeRequest(const ShareChannel* channel, FILE* pending_output) {
    SetEvent(channel->hEventSend);
    if (pending_output != NULL) {
        DWORD status = WaitForSingleObject(channel->hEventRecv, SHARE_REPLY_PROMPT_MILLISECONDS);
        if (status != WAIT_TIMEOUT) {
            return status;
        }
        fflush(pending_output);
    }
    return WaitForSingleObject(channel->hEventRecv, INFINITE);
}

const char* ReadShareReply(const ShareChannel* channel, size_t view_length, size_t* length) {
    *length = ShareTextLength(channel->pShareView, view_length);
    return channel->pShareView;
}

void InitShareServerEnd(ShareServerEnd* end, HANDLE recv_event, char* view) {
    end->hEventRecv = recv_event;
    end->pShareView = view;
    end->cbShareView = ShareViewLength(view);
}

const char* TakeShareRequest(const ShareServerEnd* end, size_t* length) {
    *length = ShareTextLength(end->pShareView, end->cbShareView);
    return end->pShareView;
}

void WriteShareReply(const ShareServerEnd* end, const char* reply, size_t length) {
    if (end->cbShareView == 0) {
        return;
    }
    size_t fits = length < end->cbShareView ? length : end->cbShareView - 1;
    memmove(end->pShareView, reply, fits);
    end->pShareView[fits] = '\0';
}

BOOL SignalShareReply(const ShareServerEnd* end) {
    return SetEvent(end->hEventRecv);
}

BOOL AnswerShareRequest(const ShareServerEnd* end, const char* reply, size_t length) {
    WriteShareReply(end, reply, length);
    return SignalShareReply(end);
}
