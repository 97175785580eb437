// SPDX-License-Identifier: MIT
// Object names of the Win32 namespace and where the store keeps each object.
//
// Internal to the POSIX backend; exposed as a header of its own so that the
// name parser and the store's path building can be tested and fuzzed alone.
#pragma once

#include <string>
#include <string_view>

#include "win32/win32.h"

namespace win32::posix {

// A parsed object name: the terminal-services session whose namespace holds it
// and the object's own name inside that namespace (never empty, never holding
// a backslash).
struct ObjectName {
    unsigned session = 0;
    std::string_view leaf;
};

// Whether a create call's `name` names an object: NULL and "" make one without a name.
inline bool HasName(const char* name) noexcept {
    return name != nullptr && name[0] != '\0';
}

// Parses `name` as the kernel does: "Global\\X" is session 0's "X";
// "Local\\X", "Session\\1\\X" and a bare "X" are the current session's (1).
// Returns ERROR_SUCCESS, or the error code the kernel gives for the name
// (ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME, ...).
DWORD ParseObjectName(std::string_view name, ObjectName* out);

// The file name (a single path component, no '/') under which the store keeps
// the object. Every byte that could be read as path syntax is escaped, so two
// different names never share a file and no name reaches outside the store.
// A name whose escaped form would not fit in one file name is kept under a
// digest of it instead (the file holds the full name, checked on open).
// Returns ERROR_SUCCESS, or ERROR_FILENAME_EXCED_RANGE when the result would
// not fit in one file name (which the digest form prevents).
DWORD StoreFileName(const ObjectName& name, std::string* out);

}  // namespace win32::posix
