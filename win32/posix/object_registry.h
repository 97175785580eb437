// SPDX-License-Identifier: MIT
// One in-process object per store object.
//
// Every handle of a process to one named object refers to the same in-process object: one
// set of descriptors and one mapping of the object's state. Mutexes need this: a thread's
// record of what it owns is keyed by that state, so a mutex taken through one handle must be
// the one released through another.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <new>

#include "win32/posix/errors.h"
#include "win32/posix/object_store.h"
#include "win32/win32.h"

namespace win32::posix {

// Identifies a file while it is open or mapped somewhere in the process (its inode cannot be
// reused meanwhile).
struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
};

// The key of the file open as `fd`. Returns ERROR_SUCCESS or the error of fstat().
DWORD FileKeyOf(int fd, FileKey* out) noexcept;

// What is registered for a file: the object that its handles share, or state that may outlive
// that object (a mutex's mapping, while a thread owns the mutex).
enum class Shared { kObject, kMutexState };

// The live entry of `what` for `key`, or, when there is none, the one that `make` returns,
// registered from then on until it goes. `make` runs with the registry locked (it must not use
// the registry) and returns NULL, with the last error set, when it fails; so does this.
// A fork() child starts with no entry.
std::shared_ptr<void> FindOrAddShared(const FileKey& key, Shared what,
                                      const std::function<std::shared_ptr<void>()>& make) noexcept;

// The process's one `T` for the object whose files these are. A named object's is the one
// registered for its file, whose handles all share it (the files, a second set, are then
// closed), or else the one `make` returns; an unnamed object's is always the one `make`
// returns. `make` builds a std::shared_ptr<T> of the files, or returns NULL with the last
// error set; so does this.
template <typename T, typename Make>
std::shared_ptr<T> SharedObject(ObjectFiles& files, bool named, Make make) noexcept {
    if (!named) {
        try {
            return make();
        } catch (const std::bad_alloc&) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY, std::shared_ptr<T>{});
        }
    }
    FileKey key;
    const DWORD error = FileKeyOf(files.fd.Get(), &key);
    if (error != ERROR_SUCCESS) return Fail(error, std::shared_ptr<T>{});
    std::shared_ptr<void> object =
        FindOrAddShared(key, Shared::kObject, [&]() -> std::shared_ptr<void> { return make(); });
    if (object) files.Forget();
    return std::static_pointer_cast<T>(object);
}

}  // namespace win32::posix
