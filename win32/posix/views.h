// SPDX-License-Identifier: MIT
// The registry of the views this process has mapped, for UnmapViewOfFile and VirtualQuery
// (memory outside them is described by process_memory.h).
#pragma once

#include <cstddef>

#include "win32/win32.h"

namespace win32::posix {

// Records a view mapped at `base` for `length` bytes (whole pages) with protection `protect`
// (PAGE_*), of a section whose pages are only `reserved` (SEC_RESERVE) or committed. Returns
// false when memory runs out.
bool RegisterView(void* base, size_t length, DWORD protect, bool reserved) noexcept;

}  // namespace win32::posix
