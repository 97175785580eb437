// SPDX-License-Identifier: MIT
// The user's program that answers requests in place of the echo: request
// bytes in, reply bytes (or a failure to say so) out. Two ways to run it:
// a co-process started once, which answers each line with a line, or a
// program run once per request, whose whole output is the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace share_server {

enum class HandlerMode {
    kNone,        // the echo
    kCoprocess,   // --coprocess: one program, one line in, one line out
    kPerRequest,  // --per-request: one run per request, its output the reply
};

struct HandlerOptions {
    HandlerMode mode = HandlerMode::kNone;
    std::vector<std::string> argv;  // the program and its arguments
    std::uint32_t timeout_ms = 5000;
};

// The least time between two starts of a co-process: one that dies on every
// request costs a second each, not a busy loop of forks.
inline constexpr std::uint32_t kRestartPauseMs = 1000;

struct HandlerAnswer {
    enum class Kind {
        kReply,    // `text` is the program's reply
        kFailure,  // `text` says why there is none; it goes to the client
        kStopped,  // a stop came first: no reply, the request stays in flight
    };
    Kind kind = Kind::kReply;
    std::string text;              // at most the limit Ask was given
    std::uint64_t full_bytes = 0;  // what the program wrote, before the cut
};

class Handler {
  public:
    virtual ~Handler() = default;
    // Makes the program ready to answer: false, with one line in `*error`,
    // when it cannot be run.
    virtual bool Start(std::string* error) = 0;
    // The answer to `request`, cut to `max_bytes`.
    virtual HandlerAnswer Ask(std::string_view request, std::size_t max_bytes) = 0;
};

// Null for kNone, and where the platform cannot run programs.
std::unique_ptr<Handler> MakeHandler(const HandlerOptions& options);

// Splits a command line into words as a shell does with blanks, quotes
// ('...', "...") and backslashes, and nothing else. False on an unclosed
// quote or a trailing backslash.
bool SplitCommand(std::string_view command, std::vector<std::string>* words);

}  // namespace share_server
