// The registry of the views this process has mapped, for UnmapViewOfFile and VirtualQuery.
#pragma once

#include <cstddef>

#include "win32/win32.h"

namespace win32::posix {

// Records a view mapped at `base` for `length` bytes (whole pages) with protection `protect`
// (PAGE_*). Returns false when memory runs out.
bool RegisterView(void* base, size_t length, DWORD protect) noexcept;

// Describes the memory at `address`, which lies in no view of ours, from the process's
// memory map. Returns false when the address is outside the user address space (last error
// ERROR_INVALID_PARAMETER) or the map cannot be read.
bool QueryProcessMemory(const void* address, MEMORY_BASIC_INFORMATION* info) noexcept;

}  // namespace win32::posix
