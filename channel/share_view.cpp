// SPDX-License-Identifier: MIT
#include "channel/share_view.h"

#include <string.h>

#include "win32/win32.h"

// Measures shared text in two steps: VirtualQuery yields the bytes left in the region, which then
// cap the NUL search.
size_t ShareViewLength(const void* view) {
    MEMORY_BASIC_INFORMATION region;
    if (view == NULL || VirtualQuery(view, &region, sizeof region) == 0) {
        return 0;
    }
    // RegionSize counts from the page-aligned BaseAddress, not from `view`: base 0x10000, size
    // 0x1000, view 0x10010 leaves 0xFF0.
    const char* region_end = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    return static_cast<size_t>(region_end - static_cast<const char*>(view));
}

size_t ShareTextLength(const char* view, size_t view_length) {
    const char* nul = static_cast<const char*>(memchr(view, '\0', view_length));
    return nul != NULL ? static_cast<size_t>(nul - view) : view_length;
}
