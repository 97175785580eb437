// SPDX-License-Identifier: MIT
// The store: a directory holding one file per named object, shared by every process that
// uses the same directory.
//
// An object file is a header page (the fields below; for an event, its state words at
// kEventStateOffset) followed, for a file mapping, by the mapping's data rounded up to whole
// pages. A file appears under its name only once it is complete: it is built unnamed (or under
// a temporary name "t...", locked at once) and then linked in, so nobody ever sees half an
// object. Dead files of every kind are swept now and then (see CreateObject).
//
// Lifetime: every holder keeps a shared flock on an open file description of the file, at
// the cost of one descriptor. Whoever can take the exclusive lock knows that no handle is left in
// any process, so the object is dead; its file is then removed and the name is free again. Nothing
// else (no daemon, no count) keeps an object alive, so a process that ends in any way releases its
// objects at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "win32/posix/object_kind.h"
#include "win32/posix/object_name.h"
#include "win32/posix/unique_fd.h"
#include "win32/win32.h"

namespace win32::posix {

// The leading bytes of an object file.
struct ObjectHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t kind;          // ObjectKind
    uint32_t header_size;   // bytes before the data: one page
    uint64_t object_size;   // a mapping's size as created; 0 for an event
    uint32_t protect;       // a mapping's page protection as created (PAGE_*)
    uint32_t manual_reset;  // an event's reset mode: 0 auto, 1 manual; for a mapping,
                            // kReservedSection when created with SEC_RESERVE, else 0
};

// A mapping's `manual_reset` word when its pages are reserved rather than committed.
inline constexpr uint32_t kReservedSection = 1;

// Whether `protect` is one of the six page protections a section is created with: the one
// list of them, for CreateFileMappingA and for the check of a mapping's header.
bool IsValidSectionProtect(uint32_t protect) noexcept;

inline constexpr uint32_t kObjectMagic = 0x4f32334eu;  // "N32O" read as little-endian bytes
// 3: an event's state is one futex word, and its page holds nothing else of it but a hint.
// 4: that word counts manual-reset sets and heals its sleeper count, an auto-reset event's
// lookout sleeps on a word of its own, and a mutex records its PID namespace: a layer of
// another version reads these pages otherwise, so the two refuse each other's files.
inline constexpr uint32_t kObjectVersion = 4;

// An event's state word (event_core.h), and the hint beside it, on a cache line of their own
// in the header page.
inline constexpr size_t kEventStateOffset = 64;

// A mutex's two words (pi_mutex.h) start there too.
inline constexpr size_t kMutexStateOffset = 64;

// A named object's name follows in the header page: its session and the length of its leaf
// (two uint32_t), then the leaf's bytes. Opening checks it, so a file is only ever taken for
// the object it was created as.
inline constexpr size_t kNameOffset = 128;

// The system page size.
size_t PageSize() noexcept;

// Maps the header page of the object file open as `fd`, shared and writable. Returns NULL,
// with *error set, when it cannot. (A mapping that outlives the object's files, as a mutex's
// may, keeps `fd`'s description but no say on the name: the files' release decides that.)
void* MapHeaderPage(int fd, DWORD* error) noexcept;

// `size` rounded up to whole pages; 0 when that would overflow.
uint64_t RoundUpToPages(uint64_t size) noexcept;

// A header for a new object of `kind`, with the other fields zero.
ObjectHeader NewHeader(ObjectKind kind) noexcept;

// What a handle holds of an object's file. When the last handle to a named object goes,
// its file is removed from the store.
class ObjectFiles {
  public:
    ObjectFiles() = default;
    ObjectFiles(ObjectFiles&&) noexcept = default;
    ObjectFiles& operator=(ObjectFiles&&) noexcept = default;
    ~ObjectFiles() { Release(); }

    // Gives the handle up: when it was the last one to the object, the name goes too.
    void Release() noexcept;

    // Closes the files without a say on the name: for a second set of files of an object
    // this process already holds through another.
    void Forget() noexcept {
        fd.Reset();
        dir.reset();
    }

    // A new open file description of the object's file, for mapping a view. A mapping pins
    // the description it was made through, and with it that description's lock; a view
    // made through one of its own keeps the object's memory but never its name, as on
    // Windows. (The event page may be mapped through `fd` itself, as long as it is unmapped
    // before the files are released.)
    DWORD OpenForView(UniqueFd* out) const noexcept;

    // The object's file: the one descriptor a handle costs. For a named object its open
    // file description holds the shared flock.
    UniqueFd fd;
    ObjectHeader header{};
    // Where the object's name is, for a named object.
    std::shared_ptr<const UniqueFd> dir;
    std::string file_name;
    // The process that opened the files. A child made by fork() shares the open file
    // descriptions, and with them the lock, so only this process may decide on the name.
    pid_t owner = 0;
};

// How a new mapping's pages are backed: all of them reserved at creation (SEC_COMMIT), or
// each when it is first touched (SEC_RESERVE).
enum class Commit { kAtCreation, kOnTouch };

// Opens the live object `name` in the current store. Returns
// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when there is none (a dead one is removed),
// ERROR_INVALID_HANDLE when it is of another kind, ERROR_ACCESS_DENIED when it belongs to
// another user, ERROR_FILE_CORRUPT when the file is no valid object, or the error of a failing
// system call.
DWORD OpenObject(const ObjectName& name, ObjectKind kind, ObjectFiles* out) noexcept;

// OpenObject for a name as the API receives it: ERROR_INVALID_PARAMETER when there is none,
// the parser's error when it is no valid name.
DWORD OpenObjectByName(LPCSTR name, ObjectKind kind, ObjectFiles* out) noexcept;

// Sets up the state of a new object in its complete file (open as `fd`) before anybody else
// can see it: called before the file gets its name, possibly more than once when creators
// race (each call for a fresh file; only the last one's file can become the object). An error
// abandons the creation.
using PrepareObject = std::function<DWORD(int fd)>;

// Opens the live object `name` (setting *existed) or, when there is none, creates
// it from `header` with the event state word `initial_state`, then `prepare`. Errors as
// OpenObject, and ERROR_COMMITMENT_LIMIT when the store has no room for it (no space or no
// inodes left). A failure of our own (descriptors, memory, room) returns at once and leaves
// nothing behind; only a race lost to another process makes it start over.
DWORD CreateObject(const ObjectName& name, const ObjectHeader& header, uint32_t initial_state,
                   ObjectFiles* out, bool* existed, const PrepareObject& prepare = {},
                   Commit commit = Commit::kAtCreation) noexcept;

// Creates an object that has no name: an anonymous memory file (memfd), never in the store.
DWORD CreateUnnamedObject(const ObjectHeader& header, uint32_t initial_state, ObjectFiles* out,
                          const PrepareObject& prepare = {},
                          Commit commit = Commit::kAtCreation) noexcept;

}  // namespace win32::posix
