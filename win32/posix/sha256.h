// SPDX-License-Identifier: MIT
// SHA-256, for the store's file names of objects whose names are too long to spell out.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace win32::posix {

std::array<uint8_t, 32> Sha256(std::string_view data) noexcept;

}  // namespace win32::posix
