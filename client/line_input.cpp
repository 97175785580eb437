// SPDX-License-Identifier: MIT
#include "client/line_input.h"

#include <string.h>

#include "client/console.h"

void InitLineInput(LineInput* input, int fd, FILE* pending_output) {
    input->fd = fd;
    input->pending_output = pending_output;
    input->start = 0;
    input->end = 0;
    input->ended = 0;
}

// Fills the empty chunk buffer. Returns 0 once the input has ended.
static int RefillLineInput(LineInput* input) {
    if (input->ended) {
        return 0;
    }
    long count = ReadInputChunk(input->fd, input->data, sizeof input->data, input->pending_output);
    if (count <= 0) {
        input->ended = 1;
        return 0;
    }
    input->start = 0;
    input->end = static_cast<size_t>(count);
    return 1;
}

// The common case, a whole line in the buffer that fits: one search for its
// end, one copy. Returns 0, consuming nothing, for every other case.
static int ReadWholeLine(LineInput* input, char* str, size_t* length, LineStatus* status) {
    const char* bytes = input->data + input->start;
    const size_t available = input->end - input->start;
    const char* line_feed = static_cast<const char*>(memchr(bytes, '\n', available));
    if (line_feed == NULL) {
        return 0;
    }
    const size_t count = static_cast<size_t>(line_feed - bytes);
    const size_t line_length = count > 0 && bytes[count - 1] == '\r' ? count - 1 : count;
    if (line_length > LINE_BUFFER_SIZE - 1) {
        return 0;
    }
    input->start += count + 1;
    if (memchr(bytes, '\0', line_length) != NULL) {
        *status = LINE_HAS_NUL;
        return 1;
    }
    memcpy(str, bytes, line_length);
    str[line_length] = '\0';
    *length = line_length;
    *status = LINE_OK;
    return 1;
}

LineStatus ReadLine(LineInput* input, char* str, size_t* length) {
    LineStatus whole;
    if (ReadWholeLine(input, str, length, &whole)) {
        return whole;
    }
    // Only the first LINE_BUFFER_SIZE - 1 bytes are kept. `total` counts the
    // bytes of the line up to one more than could be a request (a "\r" that
    // turns out to be part of "\r\n" still has to fit the count), which is all
    // that is needed to tell a long line from one that fits.
    const size_t kept_max = LINE_BUFFER_SIZE - 1;
    const size_t total_max = LINE_BUFFER_SIZE + 1;
    size_t kept = 0;
    size_t total = 0;
    char last = '\0';
    int started = 0;
    int newline = 0;

    while (!newline) {
        if (input->start == input->end && !RefillLineInput(input)) {
            if (!started) {
                return LINE_INPUT_ENDED;
            }
            break;  // a last line without a line end
        }
        started = 1;
        const char* bytes = input->data + input->start;
        size_t available = input->end - input->start;
        const char* line_feed = static_cast<const char*>(memchr(bytes, '\n', available));
        size_t count = line_feed != NULL ? static_cast<size_t>(line_feed - bytes) : available;
        input->start += count;
        if (line_feed != NULL) {
            input->start += 1;
            newline = 1;
        }
        if (count == 0) {
            continue;
        }
        if (kept < kept_max) {
            size_t room = kept_max - kept;
            size_t copied = count < room ? count : room;
            memcpy(str + kept, bytes, copied);
            kept += copied;
        }
        total = count < total_max - total ? total + count : total_max;
        last = bytes[count - 1];
    }

    size_t line_length = total;
    if (newline && line_length > 0 && last == '\r') {
        line_length -= 1;  // "\r\n" ends the line; the "\r" is not part of it
    }
    if (line_length > kept_max) {
        return LINE_TOO_LONG;
    }
    if (memchr(str, '\0', line_length) != NULL) {
        return LINE_HAS_NUL;
    }
    str[line_length] = '\0';
    *length = line_length;
    return LINE_OK;
}
