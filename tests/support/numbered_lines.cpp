// SPDX-License-Identifier: MIT
#include "tests/support/numbered_lines.h"

namespace share_test {
namespace {

// Builds requests and expected replies in one loop, so the two differ only by the leading
// "[server] " and match line for line; a count of 0 gives an empty string.
std::string Numbered(std::size_t count, const std::string& before) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) {
        lines += before + "line " + std::to_string(i) + "\n";
    }
    return lines;
}

}  // namespace

std::string NumberedLines(std::size_t count, const std::string& prefix) {
    return Numbered(count, prefix);
}

std::string NumberedReplies(std::size_t count, const std::string& prefix) {
    return Numbered(count, "[server] " + prefix);
}

}  // namespace share_test
