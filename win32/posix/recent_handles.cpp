// SPDX-License-Identifier: MIT
#include "win32/posix/recent_handles.h"

#include <new>
#include <utility>

namespace win32::posix {
namespace {

// The record's references, made at the thread's first entry; NULL when the thread records
// nothing (it is ending, or they cannot be made).
RecentReferences* ThreadReferences(ThreadRecord& record) noexcept {
    if (record.references != nullptr) return record.references;
    if (record.ended || !WatchThreadEnd()) return nullptr;
    record.references = new (std::nothrow) RecentReferences();
    return record.references;
}

}  // namespace

RecentHandle* RememberHandle(const HandleUse& via, ObjectKind kind, std::shared_ptr<void> state,
                             std::weak_ptr<KernelObject> object) noexcept {
    if (via.handle == nullptr) return nullptr;
    ThreadRecord& record = ThisThread();
    RecentReferences* references = ThreadReferences(record);
    if (references == nullptr) return nullptr;
    int slot = -1;
    for (int i = 0; i < kRecentHandles && slot < 0; ++i) {
        const RecentHandle& entry = record.recent_handles[i];
        if (entry.handle == via.handle || entry.epoch != via.epoch) slot = i;
    }
    if (slot < 0) slot = static_cast<int>(record.next_recent_handle++ % kRecentHandles);
    RecentHandle& entry = record.recent_handles[slot];
    entry = RecentHandle{};  // before what it points at may go
    void* raw = state.get();
    references->states[slot] = std::move(state);
    references->objects[slot] = std::move(object);
    entry = RecentHandle{via.handle, via.epoch, via.access, kind, raw, &references->objects[slot]};
    return &entry;
}

void ForgetRecentState(const void* state) noexcept {
    ThreadRecord& record = ThisThread();
    if (state == nullptr || record.references == nullptr) return;
    for (int i = 0; i < kRecentHandles; ++i) {
        if (record.recent_handles[i].state != state) continue;
        record.recent_handles[i] = RecentHandle{};  // before what it points at may go
        record.references->objects[i].reset();
        record.references->states[i].reset();
    }
}

}  // namespace win32::posix
