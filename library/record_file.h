// SPDX-License-Identifier: MIT
// The file that holds the record of the request in flight, on each platform.
#pragma once

#include <cstddef>
#include <string>

namespace share_library {

// Maps `size` bytes of the file at `path` for reading and writing, shared, so
// that what is stored there outlives the process. The file is made (for this
// user only) when missing, and refused when it is not a plain file of this
// user's with one link, or (POSIX) not in a directory that only this user may
// write. Its space is reserved now, so a full disk means no record rather than
// a fault later. `*fresh` tells that its bytes were made now (zeros). Null on
// failure (also for an empty path), with `*error` set.
void* MapRecordFile(const std::string& path, std::size_t size, bool* fresh, std::string* error);
void UnmapRecordFile(void* memory, std::size_t size);
void RemoveRecordFile(const std::string& path);

// Where the server keeps its record: one file per object store and user, in a
// directory that only the user may write (POSIX: the object store when it is
// the user's own, else the runtime directory). Empty when there is none.
std::string DefaultRecordPath();

}  // namespace share_library
