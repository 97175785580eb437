// SPDX-License-Identifier: MIT
// The kinds of kernel object, as the store's header records them and the handle table keeps
// them: a header of its own, so that what needs the kind needs nothing else of the store.
#pragma once

#include <cstdint>

namespace win32::posix {

enum class ObjectKind : uint32_t { kEvent = 1, kMapping = 2, kMutex = 3 };

}  // namespace win32::posix
