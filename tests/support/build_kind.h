// SPDX-License-Identifier: MIT
// Whether this build runs under a sanitizer, whose programs run many times slower than a
// plain build's: the tests that count lines or cycles scale them by it.
#pragma once

#include <cstddef>

namespace share_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// `full` in a plain build, `sanitized` in a sanitizer build.
constexpr std::size_t Scaled(std::size_t full, std::size_t sanitized) {
    return kSanitized ? sanitized : full;
}

}  // namespace share_test
