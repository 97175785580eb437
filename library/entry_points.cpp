// SPDX-License-Identifier: MIT
// The C entry points of share_server_api.h: each checks what it is given, then hands over to the
// ServerEnd. Nothing thrown inside crosses into a C caller.
#include "library/share_server_api.h"

#include <new>

#include "library/server_end.h"

// Wraps one ServerEnd in a heap object that C callers know only by its pointer. share_server_open
// makes and starts it, the calls in between take the pointer back, and share_server_close frees
// it. A serving loop takes a request with share_server_next, then answers it with
// share_server_reply or share_server_reply_in_view before it asks for the next one. Null pointers
// are turned away before the object is touched, and a std::bad_alloc inside a step run by Guarded
// comes back as a status like any other result.
struct share_server_end {
    share_library::ServerEnd end;
};

namespace {

// Runs `step`, turning a failure to allocate into a status.
template <typename Step>
int Guarded(Step step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return share_library::SystemFailure(SHARE_SERVER_E_SYSTEM, ERROR_NOT_ENOUGH_MEMORY);
    }
}

}  // namespace

extern "C" {

int share_server_open(const share_server_config* config, share_server_end** server) {
    if (server == nullptr) {
        return SHARE_SERVER_E_ARGUMENT;
    }
    *server = nullptr;
    // Stands in for a null `config`; the empty braces leave no field with an indeterminate value.
    const share_server_config defaults{};
    // This allocation happens outside Guarded, so it must report failure as a null pointer instead
    // of throwing std::bad_alloc.
    share_server_end* made = new (std::nothrow) share_server_end;
    if (made == nullptr) {
        return share_library::SystemFailure(SHARE_SERVER_E_SYSTEM, ERROR_NOT_ENOUGH_MEMORY);
    }
    int status = Guarded([&] { return made->end.Start(config != nullptr ? *config : defaults); });
    if (status != SHARE_SERVER_OK) {
        // `*server` is still null here: the caller gets a pointer only to an end that has started,
        // and has nothing to close after a failure.
        delete made;
        return status;
    }
    *server = made;
    return SHARE_SERVER_OK;
}

int share_server_next(share_server_end* server, uint32_t timeout_ms, const char** request,
                      size_t* length) {
    if (server == nullptr || request == nullptr || length == nullptr) {
        return SHARE_SERVER_E_ARGUMENT;
    }
    return Guarded([&] { return server->end.Next(timeout_ms, request, length); });
}

int share_server_reply(share_server_end* server, const char* reply, size_t length) {
    // A null `reply` passes with length 0, as an empty reply; null with length 5 is refused.
    if (server == nullptr || (reply == nullptr && length != 0)) {
        return SHARE_SERVER_E_ARGUMENT;
    }
    return Guarded([&] { return server->end.Reply(reply, length); });
}

size_t share_server_reply_capacity(const share_server_end* server) {
    // The return type is an unsigned size, with no room for a negative status, so a null `server`
    // gives 0.
    return server != nullptr ? server->end.ReplyCapacity() : 0;
}

int share_server_view(share_server_end* server, char** view, size_t* length) {
    if (server == nullptr || view == nullptr || length == nullptr) {
        return SHARE_SERVER_E_ARGUMENT;
    }
    return server->end.View(view, length);
}

int share_server_reply_in_view(share_server_end* server) {
    if (server == nullptr) {
        return SHARE_SERVER_E_ARGUMENT;
    }
    return Guarded([&] { return server->end.ReplyInView(); });
}

int share_server_stop(share_server_end* server) {
    if (server == nullptr) {
        return SHARE_SERVER_E_ARGUMENT;
    }
    server->end.Stop();
    return SHARE_SERVER_OK;
}

void share_server_close(share_server_end* server) {
    // Deleting null does nothing, so the pointer left by a failed open may be passed here.
    delete server;
}

uint32_t share_server_system_error(void) {
    // Needs no server, so it can be asked after a failed open too.
    return share_library::LastSystemError();
}

const char* share_server_status_text(int status) {
    switch (status) {
        case SHARE_SERVER_OK:
            return "done";
        case SHARE_SERVER_STOPPED:
            return "the server was asked to stop";
        case SHARE_SERVER_TIMEOUT:
            return "no request came in time";
        case SHARE_SERVER_E_ARGUMENT:
            return "a null pointer where an object is needed";
        case SHARE_SERVER_E_ORDER:
            return "called out of order (a reply with no request taken, or a next request "
                   "before the reply)";
        case SHARE_SERVER_E_TOO_LONG:
            return "the reply and its NUL do not fit the view";
        case SHARE_SERVER_E_RUNNING:
            return "another share-server is running";
        case SHARE_SERVER_E_NO_MEMORY:
            return "the file share does not fit in memory";
        case SHARE_SERVER_E_SYSTEM:
            return "a system call failed";
        default:
            // Unlisted numbers get a text as well, so the result is never null; it is a string
            // literal, which the caller must not free.
            return "unknown status";
    }
}

}  // extern "C"
