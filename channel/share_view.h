// SPDX-License-Identifier: MIT
// The text at byte 0 of a shared view, measured the same way by the client
// and the server: a view runs to the end of its pages, and a text to its NUL
// or, without one, to the end of the view.
#ifndef CHANNEL_SHARE_VIEW_H
#define CHANNEL_SHARE_VIEW_H

#include <stddef.h>

// The number of bytes from `view` to the end of its mapped region; 0 when the
// system cannot tell.
size_t ShareViewLength(const void* view);

// The length of the text at `view`: up to its NUL, or `view_length` bytes.
size_t ShareTextLength(const char* view, size_t view_length);

#endif  // CHANNEL_SHARE_VIEW_H
