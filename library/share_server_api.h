/* SPDX-License-Identifier: MIT */
/* The server's end of the share channel, as a library: a server written in C
 * or C++ creates the share objects, takes each request and gives its reply,
 * and has the reference server's guarantees without writing the protocol:
 *   - each client gets exactly its own replies, in order, whoever dies (the
 *     clients' turn, and the flush that clears what a dead client left);
 *   - a client tells when its server has gone and when a new one took over
 *     (the server's lock, held for its life, and its "up" event);
 *   - a server started after one that was killed answers the request that
 *     one had in flight, exactly once (the record of the request in flight).
 *
 * One server at a time per object namespace (the lock). A server object is
 * used by one thread; only share_server_stop may be called from another.
 *
 *     share_server_end* server;
 *     if (share_server_open(NULL, &server) != SHARE_SERVER_OK) return 1;
 *     const char* request; size_t length;
 *     while (share_server_next(server, SHARE_SERVER_INFINITE, &request, &length)
 *            == SHARE_SERVER_OK)
 *         share_server_reply(server, reply_text, reply_length);
 *     share_server_close(server);
 *
 * Link with `pkg-config --cflags --libs share-server`, or in CMake with
 * find_package(ShareServer) and the target ShareServer::share-server. */
#ifndef SHARE_SERVER_API_H
#define SHARE_SERVER_API_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(SHARE_SERVER_BUILDING_DLL)
#define SHARE_SERVER_API __declspec(dllexport)
#elif defined(_WIN32) && defined(SHARE_SERVER_DLL)
#define SHARE_SERVER_API __declspec(dllimport)
#else
#define SHARE_SERVER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What every entry point returns. The errors are negative; nothing is lost
 * on any of them: a refused reply leaves the request to be answered, and a
 * refused call changes nothing. */
typedef enum share_server_status {
    SHARE_SERVER_OK = 0,
    SHARE_SERVER_STOPPED = 1,      /* next: share_server_stop was called */
    SHARE_SERVER_TIMEOUT = 2,      /* next: no request within the time-out */
    SHARE_SERVER_E_ARGUMENT = -1,  /* a NULL where an object is needed, or a bad config */
    SHARE_SERVER_E_ORDER = -2,     /* a call out of order: a reply with no request
                                      taken, or a next before the reply */
    SHARE_SERVER_E_TOO_LONG = -3,  /* a reply (with its NUL) longer than the view */
    SHARE_SERVER_E_RUNNING = -4,   /* open: another server holds the lock */
    SHARE_SERVER_E_NO_MEMORY = -5, /* open: the file share does not fit in memory */
    SHARE_SERVER_E_SYSTEM = -6     /* a system call failed: share_server_system_error */
} share_server_status;

/* share_server_next without a time-out. */
#define SHARE_SERVER_INFINITE 0xFFFFFFFFu

/* How a server is made. A zeroed config (or NULL) takes every default. */
typedef struct share_server_config {
    /* Bytes of the file share; 0 takes 4096. The view is whole pages. */
    uint64_t share_size;
    /* The record of the request in flight: NULL takes the default place (one
     * file per object store and user, in a directory only the user may
     * write); "" keeps none, and a killed server's request then goes
     * unanswered. */
    const char* record_path;
    /* Each notice (a failure, a reply not taken, a request answered after a
     * restart) as one line of text without its line feed. NULL writes them
     * to standard error as "PROGRAM: TEXT". */
    void (*notice)(void* context, const char* text);
    void* notice_context;
    /* The PROGRAM of the default notices; NULL takes "share-server". */
    const char* program;
} share_server_config;

typedef struct share_server_end share_server_end;

/* Takes the server's lock, creates the share objects (or serves those that
 * clients of an earlier server still hold), the clients' turn and its flush,
 * and the record, and sets the "up" event. On success stores the server in
 * *server; on failure stores NULL and returns SHARE_SERVER_E_RUNNING,
 * SHARE_SERVER_E_NO_MEMORY, SHARE_SERVER_E_SYSTEM (each also told as a
 * notice) or SHARE_SERVER_E_ARGUMENT (server is NULL). A turn, flush or
 * record that cannot be made is told as a notice and gone without. */
SHARE_SERVER_API int share_server_open(const share_server_config* config,
                                       share_server_end** server);

/* Waits up to `timeout_ms` milliseconds (or SHARE_SERVER_INFINITE) for the
 * next request and hands it over: *request points at its bytes (a copy,
 * valid until the reply; NUL-terminated, though a request may hold bytes of
 * any value) and *length counts them. The first call first settles what a
 * killed server left: the request it owed comes out as the first request.
 * Returns SHARE_SERVER_OK, SHARE_SERVER_STOPPED, SHARE_SERVER_TIMEOUT,
 * SHARE_SERVER_E_ARGUMENT (a NULL), SHARE_SERVER_E_ORDER (the request handed
 * over last is not answered yet: it stays) or SHARE_SERVER_E_SYSTEM. */
SHARE_SERVER_API int share_server_next(share_server_end* server, uint32_t timeout_ms,
                                       const char** request, size_t* length);

/* Answers the request handed over: writes `length` bytes of `reply` and a
 * NUL into the view and signals the client. `reply` may be NULL when
 * `length` is 0. Returns SHARE_SERVER_OK, SHARE_SERVER_E_ARGUMENT,
 * SHARE_SERVER_E_ORDER (no request is waiting for its reply),
 * SHARE_SERVER_E_TOO_LONG (length > share_server_reply_capacity: nothing is
 * written, and the request still waits for a reply) or
 * SHARE_SERVER_E_SYSTEM. */
SHARE_SERVER_API int share_server_reply(share_server_end* server, const char* reply, size_t length);

/* The longest reply share_server_reply takes: the view's bytes less the NUL.
 * 0 for a NULL server. */
SHARE_SERVER_API size_t share_server_reply_capacity(const share_server_end* server);

/* The view itself, for a reply written in place: *view and *length (its
 * bytes) while a request is handed over and not answered; the request's copy
 * stays valid. Returns SHARE_SERVER_OK, SHARE_SERVER_E_ARGUMENT or
 * SHARE_SERVER_E_ORDER. */
SHARE_SERVER_API int share_server_view(share_server_end* server, char** view, size_t* length);

/* Answers the request handed over with whatever the view holds now (see
 * share_server_view); the client reads up to the first NUL or the view's
 * end. Returns as share_server_reply does, never SHARE_SERVER_E_TOO_LONG. */
SHARE_SERVER_API int share_server_reply_in_view(share_server_end* server);

/* Asks the server to stop: share_server_next returns SHARE_SERVER_STOPPED,
 * now or at its next call. Safe from any thread (not from a signal handler);
 * it must have returned before share_server_close is called. */
SHARE_SERVER_API int share_server_stop(share_server_end* server);

/* Ends the server: gives back the lock (its clients learn it has gone) and
 * releases every object. A request handed over and not answered is left in
 * the record for the next server, which answers it. NULL is ignored. */
SHARE_SERVER_API void share_server_close(share_server_end* server);

/* The system's error code (GetLastError's) of the last SHARE_SERVER_E_SYSTEM
 * or failed open of this thread. */
SHARE_SERVER_API uint32_t share_server_system_error(void);

/* A status in words, for a message; never NULL. */
SHARE_SERVER_API const char* share_server_status_text(int status);

#ifdef __cplusplus
}
#endif

#endif /* SHARE_SERVER_API_H */
