// SPDX-License-Identifier: MIT
// Where the server's end tells what went wrong or what it did on its own: one
// line per notice, to the caller's sink or to standard error.
#pragma once

#include <cstdint>
#include <string>

#include "win32/win32.h"

namespace share_library {

class Notices {
  public:
    using Sink = void (*)(void* context, const char* text);

    Notices() = default;
    Notices(Sink sink, void* context, const char* program);

    // One line, printf-style, without its line feed.
    void Say(const char* format, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    // A system call on a named object that failed.
    void Failure(const char* what, const char* name, DWORD error) const;

    // A file share that could not be created or mapped, in words when its
    // size is the cause; returns whether it was.
    bool ShareFailure(const char* what, std::uint64_t size, DWORD error) const;

    // A reply signalled and never taken: its client died waiting.
    void ReplyNotTaken() const;

  private:
    Sink sink_ = nullptr;
    void* context_ = nullptr;
    std::string program_ = "share-server";
};

}  // namespace share_library
