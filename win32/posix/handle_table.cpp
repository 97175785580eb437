#include "win32/posix/handle_table.h"

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "win32/posix/errors.h"

namespace win32::posix {
namespace {

// The most handles a process may hold, as on Windows (2^24).
constexpr size_t kMaxHandles = size_t{1} << 24;

// A closed handle's value is not given out again until this many others have been closed
// after it, so that a stale handle most likely finds nothing rather than another object.
constexpr size_t kReuseDelay = 64;

struct Slot {
    std::shared_ptr<KernelObject> object;
    DWORD access = 0;
};

struct Table {
    std::mutex mutex;
    std::vector<Slot> slots;
    std::deque<size_t> free;  // closed slots, oldest first
};

// Never destroyed: handles may be used until the very end of the process.
Table& GetTable() {
    static Table* table = [] {
        auto* t = new Table();
        // A child of fork() must not inherit a table locked by a thread that does not exist
        // in the child.
        ::pthread_atfork([] { GetTable().mutex.lock(); }, [] { GetTable().mutex.unlock(); },
                         [] { GetTable().mutex.unlock(); });
        return t;
    }();
    return *table;
}

bool SlotIndex(HANDLE handle, size_t* index) {
    const auto value = reinterpret_cast<uintptr_t>(handle) >> 2;
    if (value == 0 || value > kMaxHandles) return false;
    *index = value - 1;
    return true;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object, DWORD access) noexcept {
    Table& table = GetTable();
    try {
        std::lock_guard lock(table.mutex);
        size_t index;
        if (table.free.size() > kReuseDelay || table.slots.size() >= kMaxHandles) {
            if (table.free.empty()) return Fail(ERROR_NO_SYSTEM_RESOURCES, HANDLE{nullptr});
            index = table.free.front();
            table.free.pop_front();
        } else {
            table.slots.emplace_back();
            index = table.slots.size() - 1;
        }
        table.slots[index].object = std::move(object);
        table.slots[index].access = access;
        return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(index + 1) << 2);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
    }
}

HandleRef LookupHandle(HANDLE handle) noexcept {
    size_t index;
    if (!SlotIndex(handle, &index)) return {};
    Table& table = GetTable();
    std::lock_guard lock(table.mutex);
    if (index >= table.slots.size()) return {};
    const Slot& slot = table.slots[index];
    return HandleRef{slot.object, slot.access};
}

bool RemoveHandle(HANDLE handle) noexcept {
    size_t index;
    if (!SlotIndex(handle, &index)) return false;
    Table& table = GetTable();
    std::shared_ptr<KernelObject> object;  // released after the lock, outside the table
    {
        std::lock_guard lock(table.mutex);
        if (index >= table.slots.size() || !table.slots[index].object) return false;
        object = std::move(table.slots[index].object);
        table.slots[index].access = 0;
        try {
            table.free.push_back(index);
        } catch (const std::bad_alloc&) {
            // The slot is simply not reused.
        }
    }
    return true;
}

bool IsPseudoHandle(HANDLE handle) noexcept {
    const auto value = reinterpret_cast<intptr_t>(handle);
    return value == -1 || value == -2;
}

}  // namespace win32::posix
