// SPDX-License-Identifier: MIT
#include "tests/support/handler_modes.h"

#include <algorithm>
#include <cstdlib>

namespace share_test {
namespace {

// Three digits: the fraction of a second.
std::string Millis(long ms) {
    std::string digits = std::to_string(ms);
    return std::string(3 - digits.size(), '0') + digits;
}

}  // namespace

HandlerMode HandlerModeOfThisRun() {
    const char* mode = std::getenv("SHARE_TEST_HANDLER");
    const std::string name = mode != nullptr ? mode : "";
    if (name == "coprocess") return HandlerMode::kCoprocess;
    if (name == "per-request") return HandlerMode::kPerRequest;
    return HandlerMode::kEcho;
}

std::vector<std::string> WithHandler(HandlerMode mode, std::vector<std::string> args) {
    if (mode == HandlerMode::kEcho) return args;
    long delay_ms = 0;
    const std::string kDelay = "--delay-ms=";
    auto delay = std::find_if(args.begin(), args.end(),
                              [&](const std::string& arg) { return arg.rfind(kDelay, 0) == 0; });
    if (delay != args.end()) {
        delay_ms = std::strtol(delay->c_str() + kDelay.size(), nullptr, 10);
        args.erase(delay);
    }
    // The echo's own bytes: "[server] " and the line, whatever it holds. A
    // slow one is a single process (perl, which every Debian system has),
    // so that a server killed with SIGKILL leaves nothing running.
    const std::string pause = "select(undef, undef, undef, " + std::to_string(delay_ms / 1000) +
                              "." + Millis(delay_ms % 1000) + "); ";
    if (mode == HandlerMode::kCoprocess) {
        args.push_back(delay_ms > 0 ? "--coprocess=perl -e '$| = 1; while (my $l = <STDIN>) { " +
                                          pause + "print \"[server] $l\" }'"
                                    : "--coprocess=sed -u 's/^/[server] /'");
    } else {
        args.push_back(delay_ms > 0 ? "--per-request=perl -e 'my $l = <STDIN>; " + pause +
                                          "print \"[server] $l\"'"
                                    : "--per-request=sed 's/^/[server] /'");
    }
    args.push_back("--timeout-ms=" + std::to_string(delay_ms + 60000));
    return args;
}

std::size_t BatchForHandler(HandlerMode mode, std::size_t count) {
    return mode == HandlerMode::kPerRequest ? std::max<std::size_t>(count / 100, 200) : count;
}

}  // namespace share_test
