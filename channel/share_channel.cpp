// SPDX-License-Identifier: MIT
#include "channel/share_channel.h"

// Opens, uses and closes the client's connection to the server. ExchangeRequest hands the handles
// on unchecked, so OpenShareChannel must have succeeded first, and the request must be in the view
// before the send event is set. After a failed open, fields of steps not reached keep what the
// caller put there.
int OpenShareChannel(ShareChannel* channel, DWORD* error) {
    // Both events are opened before either result is looked at, and the error
    // code is read once, after both.
    channel->hEventSend = OpenEventA(EVENT_ALL_ACCESS, FALSE, SHARE_EVENT_SEND_NAME);
    channel->hEventRecv = OpenEventA(EVENT_ALL_ACCESS, FALSE, SHARE_EVENT_RECV_NAME);
    if (channel->hEventSend == NULL || channel->hEventRecv == NULL) {
        *error = GetLastError();
        return SHARE_CHANNEL_EVENTS_FAILED;
    }

    channel->hFileShare =
        OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, SHARE_FILE_SHARE_NAME);
    if (channel->hFileShare == NULL) {
        *error = GetLastError();
        return SHARE_CHANNEL_FILE_MAPPING_FAILED;
    }

    // Offset 0 and length 0: the whole object.
    channel->pShareView = static_cast<char*>(
        MapViewOfFile(channel->hFileShare, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (channel->pShareView == NULL) {
        *error = GetLastError();
        return SHARE_CHANNEL_VIEW_FAILED;
    }
    return SHARE_CHANNEL_OK;
}

void CloseShareChannel(ShareChannel* channel) {
    CloseHandle(channel->hEventSend);
    CloseHandle(channel->hEventRecv);
    UnmapViewOfFile(channel->pShareView);
    CloseHandle(channel->hFileShare);
    channel->hEventSend = NULL;
    channel->hEventRecv = NULL;
    channel->pShareView = NULL;
    channel->hFileShare = NULL;
}
