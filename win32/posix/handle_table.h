// SPDX-License-Identifier: MIT
// The process's handle table: HANDLE values for the objects this process holds.
//
// A handle is a small multiple of 4 (the kernel's scheme: the low two bits are ignored, and
// neither NULL nor INVALID_HANDLE_VALUE is ever a handle). Each entry holds a reference to
// its object and the access rights granted to that handle. A call working on an object holds
// its own reference for the call's duration, so a wait in one thread stays safe while another
// thread closes the handle; the object goes when the last reference does.
//
// Handles are never inherited, and fork() is no exception: in a child every handle copied
// from the parent is invalid (ERROR_INVALID_HANDLE). The child opens the objects it needs by
// name; the copies it got hold nothing and decide nothing about the parent's objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "win32/posix/errors.h"
#include "win32/posix/object_kind.h"
#include "win32/win32.h"

namespace win32::posix {

// A handle as a call found it in the table: its value and rights, and the HandleEpoch() read
// before the look-up.
struct HandleUse {
    HANDLE handle = nullptr;
    DWORD access = 0;
    uint64_t epoch = 0;
};

class KernelObject {
  public:
    explicit KernelObject(ObjectKind kind) : kind_(kind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectKind Kind() const { return kind_; }

  private:
    ObjectKind kind_;
};

struct HandleRef {
    std::shared_ptr<KernelObject> object;
    DWORD access = 0;
};

// The object behind `ref` as the `T` it is, when it is of `kind`; else NULL with
// ERROR_INVALID_HANDLE set (a closed handle, or one of another kind of object).
template <typename T>
T* ObjectOfKind(const HandleRef& ref, ObjectKind kind) noexcept {
    if (!ref.object || ref.object->Kind() != kind) {
        return Fail(ERROR_INVALID_HANDLE, static_cast<T*>(nullptr));
    }
    return static_cast<T*>(ref.object.get());
}

// Adds a handle for `object` with `access`. Returns NULL, with the last error set, when the
// table is full or memory runs out.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object, DWORD access) noexcept;

// The object and access behind `handle`; an empty object when `handle` is no open handle.
HandleRef LookupHandle(HANDLE handle) noexcept;

// Closes `handle`. Returns false when it is no open handle.
bool RemoveHandle(HANDLE handle) noexcept;

// The pseudo-handles of the current process (INVALID_HANDLE_VALUE) and thread.
inline bool IsPseudoHandle(HANDLE handle) noexcept {
    const auto value = reinterpret_cast<intptr_t>(handle);
    return value == -1 || value == -2;
}

// Counts the fork() children this process is, from its first handle on: state of the process
// recorded under another count was copied from a parent and belongs to it.
uint32_t ForkGeneration() noexcept;

namespace detail {
extern std::atomic<uint64_t> handle_epoch;
}  // namespace detail

// Moves on whenever a handle of this process is closed, and in a fork() child. A handle
// looked up while the epoch stayed the same still names the same object with the same
// rights: a thread may remember what it found and skip the table (one load instead of a lock
// and a reference), as long as what it remembers keeps alive what it then uses.
inline uint64_t HandleEpoch() noexcept {
    return detail::handle_epoch.load(std::memory_order_relaxed);
}

}  // namespace win32::posix
