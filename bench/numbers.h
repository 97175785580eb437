// SPDX-License-Identifier: MIT
// Numbers in the benchmark's options and in the /proc files it reads, all read with
// std::from_chars: a number that does not fit, or is followed by other text where it should
// stand alone, is refused rather than wrapped or cut.
#pragma once

#include <charconv>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace bench {

// Reads the number that starts `*text` after any blanks and moves `*text` past it. False
// when there is none or it does not fit in `Number`.
template <typename Number>
bool TakeNumber(std::string_view* text, Number* out) {
    const std::size_t first = text->find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return false;
    }
    Number value{};
    const auto [next, error] =
        std::from_chars(text->data() + first, text->data() + text->size(), value);
    if (error != std::errc()) {
        return false;
    }
    *out = value;
    text->remove_prefix(static_cast<std::size_t>(next - text->data()));
    return true;
}

// Whether all of `text` is one number, which goes to `*out`.
template <typename Number>
bool ParseNumber(std::string_view text, Number* out) {
    Number value{};
    const auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || next != text.data() + text.size()) {
        return false;
    }
    *out = value;
    return true;
}

}  // namespace bench
