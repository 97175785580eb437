// SPDX-License-Identifier: MIT
// What the process's memory map says of an address outside our views, for VirtualQuery.
#pragma once

#include "win32/win32.h"

namespace win32::posix {

// Describes the memory at `address`, which lies in no view of ours, from the process's
// memory map. Returns false when the address is outside the user address space (last error
// ERROR_INVALID_PARAMETER) or the map cannot be read.
bool QueryProcessMemory(const void* address, MEMORY_BASIC_INFORMATION* info) noexcept;

}  // namespace win32::posix
