// SPDX-License-Identifier: MIT
#include "client/startup_notice.h"

#include "channel/share_channel.h"
#include "win32/layer_store.h"

// Room for a store's path, as the system allows one.
#define STORE_PATH_SIZE 4096

static const char* NoticeFormat(int status, DWORD error, BOOL other_user) {
    if (error == ERROR_ACCESS_DENIED && other_user) {
        return STARTUP_NOTICE_OTHER_USER;
    }
    if (status == SHARE_CHANNEL_VIEW_FAILED) {
        return STARTUP_NOTICE_NO_VIEW;
    }
    if (error == ERROR_ACCESS_DENIED) {
        return STARTUP_NOTICE_DENIED;
    }
    if (error == ERROR_FILE_NOT_FOUND) {
        return status == SHARE_CHANNEL_EVENTS_FAILED ? STARTUP_NOTICE_NO_SERVER
                                                     : STARTUP_NOTICE_NO_FILE_SHARE;
    }
    return STARTUP_NOTICE_OTHER;
}

void PrintStartupNotice(FILE* notices, int status, DWORD error, int key_wait) {
    // The object of the failed step: the send event for the events, the
    // file share for the other two.
    const char* name =
        status == SHARE_CHANNEL_EVENTS_FAILED ? SHARE_EVENT_SEND_NAME : SHARE_FILE_SHARE_NAME;
    char store[STORE_PATH_SIZE];
    BOOL other_user = FALSE;
    char where[STORE_PATH_SIZE + sizeof STARTUP_NOTICE_IN_STORE];
    if (LayerObjectStore(name, store, sizeof store, &other_user)) {
        snprintf(where, sizeof where, STARTUP_NOTICE_IN_STORE, store);
    } else {
        snprintf(where, sizeof where, "%s", STARTUP_NOTICE_IN_SESSION);
    }
    fprintf(notices, NoticeFormat(status, error, other_user), where,
            key_wait ? STARTUP_NOTICE_KEY : "");
    fflush(notices);
}
