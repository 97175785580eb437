// SPDX-License-Identifier: MIT
// The console on POSIX systems: file descriptors, poll(2) and the controlling
// terminal.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "client/console.h"

void UseBinaryStandardStreams(void) {
    // POSIX streams never translate line ends.
}

void KeepWriteFailuresAsErrors(void) {
    signal(SIGPIPE, SIG_IGN);
}

const char* OutputErrorText(int error) {
    return strerror(error);
}

long ReadInputChunk(int fd, char* buffer, size_t size, FILE* pending_output) {
    struct pollfd ready;
    ready.fd = fd;
    ready.events = POLLIN;
    ready.revents = 0;
    int polled;
    do {
        polled = poll(&ready, 1, 0);
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0) {
        fflush(pending_output);
    }
    for (;;) {
        ssize_t count = read(fd, buffer, size);
        if (count >= 0) {
            return static_cast<long>(count);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Input left non-blocking by whoever started us: wait for it
            // rather than take "nothing yet" for its end.
            ready.revents = 0;
            poll(&ready, 1, -1);
            continue;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// The terminal's settings while a key is awaited, so that a signal that ends
// the process during the wait can put them back first.
static int key_terminal = -1;
static struct termios key_terminal_saved;

static const int kKeyWaitSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
#define KEY_WAIT_SIGNAL_COUNT (sizeof kKeyWaitSignals / sizeof kKeyWaitSignals[0])

static void RestoreTerminalAndRaise(int signal_number) {
    int saved_errno = errno;
    if (key_terminal >= 0) {
        tcsetattr(key_terminal, TCSANOW, &key_terminal_saved);
    }
    // Die of the signal as the process would have without this handler.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    errno = saved_errno;
}

// The controlling terminal, when this process may read a key from it, or -1.
static int OpenKeyTerminal(void) {
    // The key comes from the controlling terminal, whatever standard input is.
    int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        return -1;  // no controlling terminal: no key to wait for
    }
    // Only the terminal's foreground job may read it: a background job that
    // tried would be stopped, so it has no key to wait for either.
    if (tcgetpgrp(terminal) != getpgrp()) {
        close(terminal);
        return -1;
    }
    return terminal;
}

int KeyWaitFollows(void) {
    int terminal = OpenKeyTerminal();
    if (terminal < 0) {
        return 0;
    }
    close(terminal);
    return 1;
}

void WaitForKey(void) {
    int terminal = OpenKeyTerminal();
    if (terminal < 0) {
        return;
    }
    struct termios saved;
    if (tcgetattr(terminal, &saved) != 0) {
        close(terminal);
        return;
    }

    key_terminal_saved = saved;
    key_terminal = terminal;
    struct sigaction restoring;
    memset(&restoring, 0, sizeof restoring);
    restoring.sa_handler = RestoreTerminalAndRaise;
    sigemptyset(&restoring.sa_mask);
    for (size_t i = 0; i < KEY_WAIT_SIGNAL_COUNT; ++i) {
        sigaddset(&restoring.sa_mask, kKeyWaitSignals[i]);
    }
    struct sigaction previous[KEY_WAIT_SIGNAL_COUNT];
    for (size_t i = 0; i < KEY_WAIT_SIGNAL_COUNT; ++i) {
        sigaction(kKeyWaitSignals[i], &restoring, &previous[i]);
    }

    // One key, as soon as it is pressed, and not echoed.
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(terminal, TCSANOW, &raw) == 0) {
        // A key may send several bytes (an arrow key, say): take them all.
        char key[32];
        while (read(terminal, key, sizeof key) < 0 && errno == EINTR) {
        }
        tcsetattr(terminal, TCSANOW, &saved);
    }

    for (size_t i = 0; i < KEY_WAIT_SIGNAL_COUNT; ++i) {
        sigaction(kKeyWaitSignals[i], &previous[i], NULL);
    }
    key_terminal = -1;
    close(terminal);
}
