// SPDX-License-Identifier: MIT
// The client's standard input, read in large chunks and cut into lines.
#ifndef CLIENT_LINE_INPUT_H
#define CLIENT_LINE_INPUT_H

#include <stddef.h>
#include <stdio.h>

// The line buffer: a line of at most 79 bytes and its NUL.
#define LINE_BUFFER_SIZE 80
// How much input one read asks for. Bulk input costs one read per chunk, not
// one per line.
#define INPUT_CHUNK_SIZE 65536

struct LineInput {
    int fd;                // the input's file descriptor
    FILE* pending_output;  // flushed before a read that may block
    size_t start;          // the first byte of `data` not yet cut into a line
    size_t end;            // the end of the bytes read into `data`
    int ended;             // the input has ended (or failed)
    char data[INPUT_CHUNK_SIZE];
};

enum LineStatus {
    LINE_OK,          // `str` holds the line
    LINE_TOO_LONG,    // the line had more than LINE_BUFFER_SIZE - 1 bytes
    LINE_HAS_NUL,     // the line held a NUL byte
    LINE_INPUT_ENDED  // no line is left
};

void InitLineInput(LineInput* input, int fd, FILE* pending_output);

// Reads the next line into `str`, which holds LINE_BUFFER_SIZE bytes: its bytes
// without the line end ("\n" or "\r\n"), then a NUL; `*length` gets the count
// of bytes before the NUL. A last line without a line end is a line too. A line
// that cannot be a request (too long, or holding a NUL) is consumed whole,
// however long, and reported by its status; `str` is then unspecified.
LineStatus ReadLine(LineInput* input, char* str, size_t* length);

#endif  // CLIENT_LINE_INPUT_H
