// SPDX-License-Identifier: MIT
// Numbered requests for share-client, and what it prints for them when the
// echoing share-server answers.
#pragma once

#include <cstddef>
#include <string>

namespace share_test {

// "<prefix>line 0\n", "<prefix>line 1\n", ... `count` lines.
std::string NumberedLines(std::size_t count, const std::string& prefix = "");

// "[server] <prefix>line 0\n", ...: the replies to NumberedLines.
std::string NumberedReplies(std::size_t count, const std::string& prefix = "");

}  // namespace share_test
