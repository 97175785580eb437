// SPDX-License-Identifier: MIT
// The reference server's answers given three ways, so that the same tests
// run against each: its own echo, or the same echo from a program of the
// user's, run as a co-process or once per request.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace share_test {

// How share-server answers in a run of the death tests: its own echo, or the
// echo given by a co-process or by a program run per request. Named by the
// environment's SHARE_TEST_HANDLER ("coprocess", "per-request"; unset or
// empty: the echo).
enum class HandlerMode { kEcho, kCoprocess, kPerRequest };
HandlerMode HandlerModeOfThisRun();

// `args` for share-server with the echo given as `mode` says. A --delay-ms
// among them becomes the program's own slowness, with a time-out that it
// stays within.
std::vector<std::string> WithHandler(HandlerMode mode, std::vector<std::string> args);

// `count` requests of a batch, fewer for a program run per request (a
// process each).
std::size_t BatchForHandler(HandlerMode mode, std::size_t count);

}  // namespace share_test
