// SPDX-License-Identifier: MIT
// Access rights: the generic rights a caller may ask for, mapped to each kind's specific ones
// by one table per kind and one function, as the kernel keeps one mapping per object type.
#pragma once

#include "win32/win32.h"

namespace win32::posix {

// What GENERIC_READ, GENERIC_WRITE, GENERIC_EXECUTE and GENERIC_ALL mean for one kind.
struct GenericMapping {
    DWORD read;
    DWORD write;
    DWORD execute;
    DWORD all;
};

inline constexpr GenericMapping kEventMapping = {
    STANDARD_RIGHTS_READ | EVENT_QUERY_STATE, STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS};

inline constexpr GenericMapping kMutexMapping = {
    STANDARD_RIGHTS_READ | MUTEX_MODIFY_STATE, STANDARD_RIGHTS_WRITE,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, MUTEX_ALL_ACCESS};

inline constexpr GenericMapping kSectionMapping = {
    STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
    STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE, STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE,
    SECTION_ALL_ACCESS};

// `access` with its generic rights replaced by what `mapping` makes of them. The creator of
// an object with default security is granted everything: MAXIMUM_ALLOWED is all.
inline DWORD MapGenericAccess(DWORD access, const GenericMapping& mapping) noexcept {
    if (access & GENERIC_READ) access |= mapping.read;
    if (access & GENERIC_WRITE) access |= mapping.write;
    if (access & GENERIC_EXECUTE) access |= mapping.execute;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= mapping.all;
    return access &
           ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

}  // namespace win32::posix
