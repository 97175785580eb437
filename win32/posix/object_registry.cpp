// SPDX-License-Identifier: MIT
#include "win32/posix/object_registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <tuple>

#include "win32/posix/errors.h"
#include "win32/posix/fork_safe_global.h"
#include "win32/posix/handle_table.h"
#include "win32/posix/syscalls.h"

namespace win32::posix {
namespace {

using Key = std::tuple<dev_t, ino_t, Shared>;

struct Registry {
    std::mutex mutex;
    // Weak, so the registry never keeps an object alive; an entry expires once its last outside
    // owner lets go.
    std::map<Key, std::weak_ptr<void>> entries;
    size_t sweep_at = 64;     // dead entries are swept when the map grows to this size
    uint32_t generation = 0;  // the ForkGeneration() of the entries
};

Registry& GetRegistry() {
    return ForkSafeGlobal<Registry>();
}

void SweepDead(Registry& registry) {
    for (auto it = registry.entries.begin(); it != registry.entries.end();) {
        it = it->second.expired() ? registry.entries.erase(it) : std::next(it);
    }
    // With 100 survivors the next sweep waits for 264 entries, so the cost of a full pass is
    // spread over many insertions.
    registry.sweep_at = registry.entries.size() * 2 + 64;
}

}  // namespace

DWORD FileKeyOf(int fd, FileKey* out) noexcept {
    struct stat st;
    if (Sys().fstat(fd, &st) != 0) return ErrorFromErrno(errno);
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    return ERROR_SUCCESS;
}

std::shared_ptr<void> FindOrAddShared(const FileKey& key, Shared what,
                                      const std::function<std::shared_ptr<void>()>& make) noexcept {
    const uint32_t generation = ForkGeneration();
    Registry& registry = GetRegistry();
    try {
        // Held across `make` too, so two threads cannot each build an object for the same file.
        std::lock_guard lock(registry.mutex);
        if (registry.generation != generation) {
            // Copied from the parent: its objects are not this process's.
            registry.entries.clear();
            registry.generation = generation;
        }
        // Adds an empty entry for a new key; an expired one is reused in place.
        std::weak_ptr<void>& entry = registry.entries[Key{key.dev, key.ino, what}];
        if (std::shared_ptr<void> live = entry.lock()) return live;
        std::shared_ptr<void> made = make();
        // The empty or expired entry stays behind; a later call for the key runs `make` again, and
        // a sweep can drop it.
        if (!made) return nullptr;
        entry = made;
        // `made` still owns the new object here, so the sweep cannot take its entry for dead.
        if (registry.entries.size() >= registry.sweep_at) SweepDead(registry);
        return made;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, std::shared_ptr<void>{});
    }
}

}  // namespace win32::posix
