// SPDX-License-Identifier: MIT
#include "win32/posix/handle_table.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "win32/posix/errors.h"
#include "win32/posix/fork_safe_global.h"
#include "win32/posix/hot_path.h"

namespace win32::posix {

std::atomic<uint64_t> detail::handle_epoch{0};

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

// The table's lock. Every call of the API takes it for a few instructions, and a
// pthread mutex's release is a second atomic read-modify-write on that path: this one's is a
// plain store. A holder is never blocked, so a waiter spins, yielding after a while.
class SpinLock {
  public:
    void lock() noexcept {
        for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins > 100) {
                    std::this_thread::yield();
                } else {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#elif defined(__aarch64__)
                    asm volatile("yield" ::: "memory");
#endif
                }
            }
        }
    }
    void unlock() noexcept {
        locked_.store(false, std::memory_order_release);
    }

  private:
    std::atomic<bool> locked_{false};
};

std::atomic<uint32_t> fork_generation{0};

struct Table {
    SpinLock mutex;
    std::vector<Slot> slots;
    std::deque<size_t> free;  // closed slots, oldest first
    uint32_t generation = 0;  // the ForkGeneration() the slots belong to

    // A fork() child counts itself, so that its first use drops what it inherited.
    static void AfterForkInChild() {
        fork_generation.fetch_add(1, std::memory_order_relaxed);
        detail::handle_epoch.fetch_add(1, std::memory_order_relaxed);
    }
};

// What a fork() child's table held, copied from its parent: never used nor destroyed. Its
// objects' descriptors stay open, unused, until the child ends or runs another program (they
// are close-on-exec); releasing them would only run the parent's objects' clean-up here.
std::vector<std::shared_ptr<KernelObject>>* inherited = nullptr;

Table& GetTable() {
    return ForkSafeGlobal<Table>();
}

// Drops the handles a fork() child inherited. The table must be locked.
WIN32_HOT_PATH void ForgetInherited(Table& table) noexcept {
    const uint32_t generation = fork_generation.load(std::memory_order_relaxed);
    if (table.generation == generation) return;
    table.generation = generation;
    // The parent's handle values stay unused here (empty slots, none free), so that one of
    // them finds nothing rather than an object the child opened.
    table.free.clear();
    for (Slot& slot : table.slots) {
        slot.access = 0;
        if (!slot.object) continue;
        try {
            if (inherited == nullptr) inherited = new std::vector<std::shared_ptr<KernelObject>>();
            inherited->push_back(std::move(slot.object));
        } catch (const std::bad_alloc&) {
            // Then it is released here after all: only the parent decides about the names of
            // its objects, so this costs nothing but the clean-up of a copy.
        }
        slot.object.reset();
    }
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
        ForgetInherited(table);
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

WIN32_HOT_PATH HandleRef LookupHandle(HANDLE handle) noexcept {
    size_t index;
    if (!SlotIndex(handle, &index)) return {};
    Table& table = GetTable();
    std::lock_guard lock(table.mutex);
    ForgetInherited(table);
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
        ForgetInherited(table);
        if (index >= table.slots.size() || !table.slots[index].object) return false;
        object = std::move(table.slots[index].object);
        table.slots[index].access = 0;
        detail::handle_epoch.fetch_add(1, std::memory_order_relaxed);
        try {
            table.free.push_back(index);
        } catch (const std::bad_alloc&) {
            // The slot is simply not reused.
        }
    }
    return true;
}

uint32_t ForkGeneration() noexcept {
    GetTable();  // from here on, fork() children are counted
    return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace win32::posix
