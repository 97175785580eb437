// SPDX-License-Identifier: MIT
// File mappings backed by memory: the object file's data pages, mapped shared by every view.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "win32/posix/access.h"
#include "win32/posix/errors.h"
#include "win32/posix/handle_table.h"
#include "win32/posix/object_name.h"
#include "win32/posix/object_store.h"
#include "win32/posix/syscalls.h"
#include "win32/posix/views.h"

namespace win32::posix {
namespace {

// View offsets are multiples of the allocation granularity.
constexpr uint64_t kAllocationGranularity = 64 * 1024;

// The section flags accepted besides the page protection.
constexpr DWORD kSectionFlags = SEC_COMMIT | SEC_RESERVE | SEC_IMAGE;

class MappingObject final : public KernelObject {
  public:
    explicit MappingObject(ObjectFiles files)
        : KernelObject(ObjectKind::kMapping), files_(std::move(files)) {}

    const ObjectHeader& Header() const { return files_.header; }
    DWORD OpenForView(UniqueFd* out) const { return files_.OpenForView(out); }

  private:
    ObjectFiles files_;
};

DWORD MapSectionAccess(DWORD access) {
    // Exactly FILE_MAP_COPY (the value of SECTION_QUERY) asks for what a copy view needs, as
    // on Windows; SECTION_QUERY with any other bit keeps its own meaning and maps nothing.
    if (access == FILE_MAP_COPY) return SECTION_MAP_READ;
    return MapGenericAccess(access, kSectionMapping);
}

bool SectionAllowsWrite(DWORD protect) {
    return protect == PAGE_READWRITE || protect == PAGE_EXECUTE_READWRITE;
}

bool SectionAllowsExecute(DWORD protect) {
    return protect == PAGE_EXECUTE_READ || protect == PAGE_EXECUTE_READWRITE ||
           protect == PAGE_EXECUTE_WRITECOPY;
}

// What a view asked for with `desired` (FILE_MAP_*) is: its protection and how to map it.
struct ViewKind {
    DWORD protect;
    int prot;
    bool copy;
    bool write;
    bool execute;
};

ViewKind ViewKindFor(DWORD desired) {
    // Write wins over read, read over copy; execute adds to whichever, but not to nothing. A
    // copy view is asked for by FILE_MAP_COPY alone (with or without FILE_MAP_EXECUTE): any
    // other bit beside it, SECTION_MAP_EXECUTE included, leaves a view without access.
    const bool execute = (desired & FILE_MAP_EXECUTE) != 0;
    if (desired & FILE_MAP_WRITE) {
        return execute ? ViewKind{PAGE_EXECUTE_READWRITE, PROT_READ | PROT_WRITE | PROT_EXEC, false,
                                  true, true}
                       : ViewKind{PAGE_READWRITE, PROT_READ | PROT_WRITE, false, true, false};
    }
    if (desired & FILE_MAP_READ) {
        return execute ? ViewKind{PAGE_EXECUTE_READ, PROT_READ | PROT_EXEC, false, false, true}
                       : ViewKind{PAGE_READONLY, PROT_READ, false, false, false};
    }
    if ((desired & ~FILE_MAP_EXECUTE) == FILE_MAP_COPY) {
        return execute ? ViewKind{PAGE_EXECUTE_WRITECOPY, PROT_READ | PROT_WRITE | PROT_EXEC, true,
                                  false, true}
                       : ViewKind{PAGE_WRITECOPY, PROT_READ | PROT_WRITE, true, false, false};
    }
    return ViewKind{PAGE_NOACCESS, PROT_NONE, false, false, false};
}

HANDLE MakeMappingHandle(ObjectFiles files, DWORD access) {
    std::shared_ptr<MappingObject> mapping;
    try {
        mapping = std::make_shared<MappingObject>(std::move(files));
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
    }
    return InsertHandle(std::move(mapping), access);
}

}  // namespace
}  // namespace win32::posix

using namespace win32::posix;

extern "C" HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes,
                                            DWORD flProtect, DWORD dwMaximumSizeHigh,
                                            DWORD dwMaximumSizeLow, LPCSTR lpName) {
    (void)lpAttributes;  // the default security; handles are never inherited
    // A name too long for the ANSI entry point is refused first, the rest of the name after
    // the parameters.
    const bool named = HasName(lpName);
    ObjectName parsed;
    const DWORD name_error = named ? ParseObjectName(lpName, &parsed) : ERROR_SUCCESS;
    if (name_error == ERROR_FILENAME_EXCED_RANGE) return Fail(name_error, HANDLE{nullptr});

    // Only memory-backed objects: no file (NULL counts as none, as INVALID_HANDLE_VALUE).
    const bool memory_backed = hFile == INVALID_HANDLE_VALUE || hFile == nullptr;
    const uint64_t size = (uint64_t{dwMaximumSizeHigh} << 32) | dwMaximumSizeLow;
    if (memory_backed && size == 0) return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    const DWORD protect = flProtect & 0xFF;
    const DWORD flags = flProtect & ~DWORD{0xFF};
    if (!IsValidSectionProtect(protect) || (flags & ~kSectionFlags) != 0 ||
        (flags & (SEC_COMMIT | SEC_RESERVE)) == (SEC_COMMIT | SEC_RESERVE)) {
        return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    }
    if (!memory_backed) return Fail(ERROR_INVALID_HANDLE, HANDLE{nullptr});
    // An image section takes its layout from an executable file: SEC_RESERVE or SEC_COMMIT
    // beside SEC_IMAGE is a bad parameter, SEC_IMAGE alone a missing executable.
    if ((flags & SEC_IMAGE) && (flags & (SEC_COMMIT | SEC_RESERVE))) {
        return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    }
    if (flags & SEC_IMAGE) return Fail(ERROR_BAD_EXE_FORMAT, HANDLE{nullptr});

    ObjectHeader header = NewHeader(ObjectKind::kMapping);
    header.object_size = size;
    header.protect = protect;
    header.manual_reset = (flags & SEC_RESERVE) != 0 ? kReservedSection : 0;
    if (RoundUpToPages(size) == 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});

    // SEC_RESERVE: no page is backed until it is first touched (there is no VirtualAlloc to
    // commit pages with, so touching is what commits them). SEC_COMMIT, the default: every
    // page is backed now, so a full store fails the creation rather than a later touch.
    const Commit commit = (flags & SEC_RESERVE) != 0 ? Commit::kOnTouch : Commit::kAtCreation;
    ObjectFiles files;
    bool existed = false;
    DWORD error = name_error;
    if (!named) {
        error = CreateUnnamedObject(header, 0, &files, {}, commit);
    } else if (error == ERROR_SUCCESS) {
        error = CreateObject(parsed, header, 0, &files, &existed, {}, commit);
    }
    if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    HANDLE handle = MakeMappingHandle(std::move(files), SECTION_ALL_ACCESS);
    if (handle != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

extern "C" HANDLE WINAPI OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle,
                                          LPCSTR lpName) {
    (void)bInheritHandle;  // no handle is inheritable
    ObjectFiles files;
    const DWORD error = OpenObjectByName(lpName, ObjectKind::kMapping, &files);
    if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    return MakeMappingHandle(std::move(files), MapSectionAccess(dwDesiredAccess));
}

extern "C" LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                                       DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                                       SIZE_T dwNumberOfBytesToMap) {
    const HandleRef ref = LookupHandle(hFileMappingObject);
    const auto* mapping = ObjectOfKind<const MappingObject>(ref, ObjectKind::kMapping);
    if (mapping == nullptr) return nullptr;
    const ObjectHeader& header = mapping->Header();

    const uint64_t offset = (uint64_t{dwFileOffsetHigh} << 32) | dwFileOffsetLow;
    if (offset % kAllocationGranularity != 0) return Fail(ERROR_MAPPED_ALIGNMENT, LPVOID{nullptr});
    // Views cover whole pages, so the last page of the object may be mapped in full.
    const uint64_t extent = RoundUpToPages(header.object_size);
    if (offset >= extent) return Fail(ERROR_INVALID_PARAMETER, LPVOID{nullptr});

    const ViewKind kind = ViewKindFor(dwDesiredAccess);
    // Every view but a write view (reading, copying, no access) takes SECTION_MAP_READ.
    const bool may_read = (ref.access & SECTION_MAP_READ) != 0;
    const bool allowed =
        (kind.write ? (ref.access & SECTION_MAP_WRITE) != 0 && SectionAllowsWrite(header.protect)
                    : may_read) &&
        (!kind.execute ||
         ((ref.access & SECTION_MAP_EXECUTE) != 0 && SectionAllowsExecute(header.protect)));
    if (!allowed) return Fail(ERROR_ACCESS_DENIED, LPVOID{nullptr});

    const uint64_t available = extent - offset;
    if (dwNumberOfBytesToMap > available) return Fail(ERROR_ACCESS_DENIED, LPVOID{nullptr});
    const size_t length =
        dwNumberOfBytesToMap != 0 ? dwNumberOfBytesToMap : static_cast<size_t>(available);

    // The view's own description of the file, closed once mapped: the view keeps the memory
    // but never the object's name.
    UniqueFd view_fd;
    const DWORD open_error = mapping->OpenForView(&view_fd);
    if (open_error != ERROR_SUCCESS) return Fail(open_error, LPVOID{nullptr});
    void* base = Sys().mmap(nullptr, length, kind.prot, kind.copy ? MAP_PRIVATE : MAP_SHARED,
                            view_fd.Get(), static_cast<off_t>(header.header_size + offset));
    // EPERM (an executable view of a store on a noexec file system) is access denied.
    if (base == MAP_FAILED) return Fail(ErrorFromErrno(errno), LPVOID{nullptr});
    const size_t whole = static_cast<size_t>(RoundUpToPages(length));
    const bool reserved = header.manual_reset == kReservedSection;
    if (!RegisterView(base, whole, kind.protect, reserved)) {
        Sys().munmap(base, length);
        return Fail(ERROR_NOT_ENOUGH_MEMORY, LPVOID{nullptr});
    }
    return base;
}
