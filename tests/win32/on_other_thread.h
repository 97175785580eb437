// SPDX-License-Identifier: MIT
// Runs a piece of a test on a thread of its own: for the layer's tests and for the conformance
// program, which builds for Windows too (so nothing here but the standard library).
#pragma once

#include <thread>
#include <utility>

namespace win32::testing {

// Runs `body` on a thread of its own, to its end, and returns what it returned.
template <typename F>
auto OnOtherThread(F&& body) {
    decltype(body()) result{};
    std::thread thread([&] { result = std::forward<F>(body)(); });
    thread.join();
    return result;
}

}  // namespace win32::testing
