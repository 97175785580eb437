// SPDX-License-Identifier: MIT
// The share channel: the client's connection to the server through two named
// events and one named file-mapping object of terminal session 1.
//
// One exchange: the client writes its request (text and NUL) at byte 0 of the
// view, sets the send event and waits on the receive event; the server reads
// the request, writes its reply (text and NUL) at byte 0 and sets the receive
// event. The two events alone order the two processes' access to the view.
#ifndef CHANNEL_SHARE_CHANNEL_H
#define CHANNEL_SHARE_CHANNEL_H

#include "channel/share_names.h"
#include "win32/win32.h"

// The channel's handles and addresses. A null field means that the object was
// not obtained; a closed channel has all four null.
struct ShareChannel {
    HANDLE hEventSend;  // set by the client to announce a request
    HANDLE hEventRecv;  // waited on by the client for the reply
    HANDLE hFileShare;  // the file-mapping object
    char* pShareView;   // byte 0 of the mapped view
};

// What OpenShareChannel returns: success, or the step that failed. The values
// are the client's exit statuses for those steps.
enum ShareChannelStatus {
    SHARE_CHANNEL_OK = 0,
    SHARE_CHANNEL_EVENTS_FAILED = -1,
    SHARE_CHANNEL_FILE_MAPPING_FAILED = -2,
    SHARE_CHANNEL_VIEW_FAILED = -3
};

// Opens the two events and the file-mapping object and maps the whole object
// for reading and writing, filling `channel` field by field. On failure,
// returns the failed step and stores GetLastError's code in `*error`; what the
// earlier steps obtained stays open and stays in `channel`.
int OpenShareChannel(ShareChannel* channel, DWORD* error);

// Releases the send event, the receive event, the view and the file-mapping
// object, in that order, and leaves `channel` closed.
void CloseShareChannel(ShareChannel* channel);

#endif  // CHANNEL_SHARE_CHANNEL_H
