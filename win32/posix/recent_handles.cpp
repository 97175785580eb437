// SPDX-License-Identifier: MIT
#include "win32/posix/recent_handles.h"

#include <utility>

namespace win32::posix {
namespace detail {
constinit thread_local RecentHandle recent_handles[kRecentHandles] = {};
}  // namespace detail

namespace {

using detail::recent_handles;

constinit thread_local unsigned next_recent_handle = 0;
// Set when the thread's references are gone: a destructor of the thread's own that runs later
// goes through the handle table and records nothing.
constinit thread_local bool references_gone = false;

// What the calling thread's entries point at.
class References {
  public:
    References() = default;
    References(const References&) = delete;
    References& operator=(const References&) = delete;
    // The thread ends: nothing of it may point at the states any more.
    ~References() {
        for (RecentHandle& entry : recent_handles) entry = RecentHandle{};
        references_gone = true;
    }

    std::shared_ptr<void> states[kRecentHandles];
    std::weak_ptr<KernelObject> objects[kRecentHandles];
};

// Made at the thread's first entry. While any entry is set, it exists and is not destroyed.
References& ThreadReferences() noexcept {
    thread_local References references;
    return references;
}

}  // namespace

RecentHandle* RememberHandle(const HandleUse& via, ObjectKind kind, std::shared_ptr<void> state,
                             std::weak_ptr<KernelObject> object) noexcept {
    if (via.handle == nullptr || references_gone) return nullptr;
    int slot = -1;
    for (int i = 0; i < kRecentHandles && slot < 0; ++i) {
        const RecentHandle& entry = recent_handles[i];
        if (entry.handle == via.handle || entry.epoch != via.epoch) slot = i;
    }
    if (slot < 0) slot = static_cast<int>(next_recent_handle++ % kRecentHandles);
    References& references = ThreadReferences();
    RecentHandle& entry = recent_handles[slot];
    entry = RecentHandle{};  // before what it points at may go
    void* raw = state.get();
    references.states[slot] = std::move(state);
    references.objects[slot] = std::move(object);
    entry = RecentHandle{via.handle, via.epoch, via.access, kind, raw, &references.objects[slot]};
    return &entry;
}

void ForgetRecentState(const void* state) noexcept {
    if (state == nullptr) return;
    for (int i = 0; i < kRecentHandles; ++i) {
        if (recent_handles[i].state != state) continue;
        recent_handles[i] = RecentHandle{};  // before what it points at may go
        References& references = ThreadReferences();
        references.objects[i].reset();
        references.states[i].reset();
    }
}

}  // namespace win32::posix
