// SPDX-License-Identifier: MIT
// Events: the entry points (CreateEventA, OpenEventA, SetEvent, ResetEvent) and the waits that
// wait_for_object.cpp hands over (wait.h). The state is one futex word in the object's header
// page (event_core.h; win32/README.md, "Events", gives the design and what a hostile page write
// can do to it), mapped once per process (object_registry.h).
#include <memory>
#include <new>
#include <utility>

#include "win32/posix/access.h"
#include "win32/posix/errors.h"
#include "win32/posix/event_core.h"
#include "win32/posix/handle_table.h"
#include "win32/posix/hot_path.h"
#include "win32/posix/object_name.h"
#include "win32/posix/object_registry.h"
#include "win32/posix/object_store.h"
#include "win32/posix/recent_handles.h"
#include "win32/posix/wait.h"

namespace win32::posix {
namespace {

class EventObject final : public KernelObject, public std::enable_shared_from_this<EventObject> {
  public:
    EventObject(ObjectFiles files, std::shared_ptr<EventCore> core)
        : KernelObject(ObjectKind::kEvent), files_(std::move(files)), core_(std::move(core)) {}

    // The caller holds the object for the wait (the handle table's reference).
    WIN32_HOT_PATH DWORD WaitVia(DWORD milliseconds, const HandleUse& via) {
        Remember(via);
        return core_->Wait(milliseconds, nullptr);
    }

    WIN32_HOT_PATH bool Set(const HandleUse& via) {
        Remember(via);
        return core_->Set();
    }

    void Reset() { core_->Reset(); }

  private:
    void Remember(const HandleUse& via) {
        RememberHandle(via, ObjectKind::kEvent, core_, weak_from_this());
    }

    ObjectFiles files_;  // the name lives as long as a handle does
    std::shared_ptr<EventCore> core_;
};

// The process's one object for the event whose files these are.
std::shared_ptr<EventObject> SharedEvent(ObjectFiles files, bool named) {
    return SharedObject<EventObject>(files, named, [&]() -> std::shared_ptr<EventObject> {
        DWORD error = ERROR_SUCCESS;
        void* page = MapHeaderPage(files.fd.Get(), &error);
        if (page == nullptr) return Fail(error, std::shared_ptr<EventObject>{});
        UniqueMapping mapping(page, PageSize());
        const bool manual = files.header.manual_reset != 0;
        auto core = std::make_shared<EventCore>(std::move(mapping), manual);
        return std::make_shared<EventObject>(std::move(files), std::move(core));
    });
}

// The event behind `handle` when the handle holds `right`; else NULL with the last error set.
WIN32_HOT_PATH EventObject* CheckedEvent(const HandleRef& ref, DWORD right) {
    EventObject* event = ObjectOfKind<EventObject>(ref, ObjectKind::kEvent);
    if (event != nullptr && (ref.access & right) == 0) {
        return Fail(ERROR_ACCESS_DENIED, static_cast<EventObject*>(nullptr));
    }
    return event;
}

// SetEvent through a handle the thread does not remember: out of line, so that the
// remembered path stays short.
[[gnu::noinline]] BOOL SetThroughTable(HANDLE handle) {
    const uint64_t epoch = HandleEpoch();
    const HandleRef ref = LookupHandle(handle);
    EventObject* event = CheckedEvent(ref, EVENT_MODIFY_STATE);
    if (event == nullptr) return FALSE;
    return event->Set(HandleUse{handle, ref.access, epoch}) ? TRUE : FALSE;
}

}  // namespace

WIN32_HOT_PATH DWORD WaitForRecentEvent(const RecentHandle& entry, DWORD milliseconds) noexcept {
    return static_cast<EventCore*>(entry.state)->Wait(milliseconds, entry.object);
}

WIN32_HOT_PATH DWORD WaitForEvent(KernelObject& object, DWORD milliseconds,
                                  const HandleUse& via) noexcept {
    return static_cast<EventObject&>(object).WaitVia(milliseconds, via);
}

}  // namespace win32::posix

using namespace win32::posix;

extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCSTR lpName) {
    (void)lpEventAttributes;  // the default security; handles are never inherited
    ObjectHeader header = NewHeader(ObjectKind::kEvent);
    header.manual_reset = bManualReset ? 1 : 0;
    const uint32_t initial = event_word::Initial(bInitialState != FALSE);

    ObjectFiles files;
    bool existed = false;
    DWORD error;
    const bool named = HasName(lpName);
    if (!named) {
        error = CreateUnnamedObject(header, initial, &files);
    } else {
        ObjectName name;
        error = ParseObjectName(lpName, &name);
        if (error == ERROR_SUCCESS) error = CreateObject(name, header, initial, &files, &existed);
    }
    if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    std::shared_ptr<EventObject> event = SharedEvent(std::move(files), named);
    if (!event) return nullptr;
    HANDLE handle = InsertHandle(std::move(event), EVENT_ALL_ACCESS);
    if (handle != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

extern "C" HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    (void)bInheritHandle;  // no handle is inheritable
    ObjectFiles files;
    const DWORD error = OpenObjectByName(lpName, ObjectKind::kEvent, &files);
    if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    std::shared_ptr<EventObject> event = SharedEvent(std::move(files), true);
    if (!event) return nullptr;
    return InsertHandle(std::move(event), MapGenericAccess(dwDesiredAccess, kEventMapping));
}

extern "C" WIN32_HOT_PATH BOOL WINAPI SetEvent(HANDLE hEvent) {
    const RecentHandle* entry = FindRecentHandle(hEvent);
    if (entry != nullptr && entry->kind == ObjectKind::kEvent &&
        (entry->access & EVENT_MODIFY_STATE) != 0) [[likely]] {
        return static_cast<EventCore*>(entry->state)->Set() ? TRUE : FALSE;
    }
    return SetThroughTable(hEvent);
}

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) {
    const HandleRef ref = LookupHandle(hEvent);
    EventObject* event = CheckedEvent(ref, EVENT_MODIFY_STATE);
    if (event == nullptr) return FALSE;
    event->Reset();
    return TRUE;
}
