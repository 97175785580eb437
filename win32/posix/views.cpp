// SPDX-License-Identifier: MIT
// Views: the registry of what MapViewOfFile mapped, UnmapViewOfFile and VirtualQuery.
#include "win32/posix/views.h"

#include <sys/mman.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <new>

#include "win32/posix/errors.h"
#include "win32/posix/fork_safe_global.h"
#include "win32/posix/object_store.h"
#include "win32/posix/process_memory.h"
#include "win32/posix/syscalls.h"

namespace win32::posix {
namespace {

struct View {
    size_t length;  // whole pages
    DWORD protect;
    bool reserved;  // a SEC_RESERVE section's: reported reserved, without access
};

struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, View> views;  // by base address
};

Registry& GetRegistry() {
    return ForkSafeGlobal<Registry>();
}

// The view holding `address`; views.end() when none. The registry must be locked.
std::map<uintptr_t, View>::iterator FindView(Registry& registry, uintptr_t address) {
    auto it = registry.views.upper_bound(address);
    if (it == registry.views.begin()) return registry.views.end();
    --it;
    return address - it->first < it->second.length ? it : registry.views.end();
}

}  // namespace

bool RegisterView(void* base, size_t length, DWORD protect, bool reserved) noexcept {
    Registry& registry = GetRegistry();
    try {
        std::lock_guard lock(registry.mutex);
        registry.views[reinterpret_cast<uintptr_t>(base)] = View{length, protect, reserved};
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace win32::posix

using namespace win32::posix;

extern "C" BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
    Registry& registry = GetRegistry();
    // Any address inside a view names the view. The mapping is removed under the lock, so
    // that no other thread's new view at the same address meets a stale entry.
    std::lock_guard lock(registry.mutex);
    const auto it = FindView(registry, reinterpret_cast<uintptr_t>(lpBaseAddress));
    if (it == registry.views.end()) return Fail(ERROR_INVALID_ADDRESS, FALSE);
    Sys().munmap(reinterpret_cast<void*>(it->first), it->second.length);
    registry.views.erase(it);
    return TRUE;
}

extern "C" SIZE_T WINAPI VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer,
                                      SIZE_T dwLength) {
    if (dwLength < sizeof(MEMORY_BASIC_INFORMATION)) return Fail(ERROR_BAD_LENGTH, SIZE_T{0});
    const auto address = reinterpret_cast<uintptr_t>(lpAddress);
    MEMORY_BASIC_INFORMATION info{};
    bool in_view = false;
    {
        Registry& registry = GetRegistry();
        std::lock_guard lock(registry.mutex);
        const auto it = FindView(registry, address);
        if (it != registry.views.end()) {
            const uintptr_t page = address / PageSize() * PageSize();
            info.BaseAddress = reinterpret_cast<LPVOID>(page);
            info.AllocationBase = reinterpret_cast<LPVOID>(it->first);
            info.AllocationProtect = it->second.protect;
            info.RegionSize = it->first + it->second.length - page;
            // A SEC_RESERVE view is reserved address space, as Windows reports it until
            // VirtualAlloc commits its pages. Here touching a page commits it (there is no
            // VirtualAlloc), so the pages are usable all the same.
            info.State = it->second.reserved ? MEM_RESERVE : MEM_COMMIT;
            info.Protect = it->second.reserved ? 0 : it->second.protect;
            info.Type = MEM_MAPPED;
            in_view = true;
        }
    }
    if (!in_view && !QueryProcessMemory(lpAddress, &info)) return 0;
    // Windows reports a buffer it cannot write to rather than faulting.
    if (lpBuffer == nullptr) return Fail(ERROR_NOACCESS, SIZE_T{0});
    *lpBuffer = info;
    return sizeof info;
}
