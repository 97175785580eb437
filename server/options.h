// SPDX-License-Identifier: MIT
// The command line of share-server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/handler.h"

namespace share_server {

// Which of the share objects the server creates.
enum class Objects {
    kAll,         // both events and the file share
    kSendEvent,   // the send event only
    kEventsOnly,  // both events, no file share
};

// How the server answers a request.
enum class ReplyMode {
    kEcho,      // "[server] " and the request
    kNoWrite,   // sets the receive event without writing the view
    kPattern,   // a pattern of reply_bytes bytes
    kFillView,  // the pattern over the whole view, with no NUL
};

struct Options {
    Objects objects = Objects::kAll;
    std::uint64_t share_size = 4096;
    bool read_only_share = false;
    ReplyMode reply = ReplyMode::kEcho;
    std::uint64_t reply_bytes = 0;
    std::uint32_t delay_ms = 0;
    std::string log_path;  // empty: no log; "-": standard output
    std::optional<std::uint32_t> exit_after_seconds;
    HandlerOptions handler;  // the user's program in place of the echo
};

struct ParseResult {
    Options options;
    bool help = false;     // -h, --help
    bool version = false;  // -V, --version
    std::string error;     // not empty: the command line is wrong
};

ParseResult ParseOptions(const std::vector<std::string_view>& args);

// The text that --help prints.
std::string UsageText();

// The line that --version prints: the program, the project and its version.
std::string VersionText();

}  // namespace share_server
