// SPDX-License-Identifier: MIT
// Which directory holds the named objects, and whether it can be trusted.
//
// The store is, in this order:
//   - the directory named by WIN32_OBJECTS_DIR, when set: created (0700) if missing, used
//     when it is a real directory that nobody else may write to, or a sticky one like /tmp,
//     owned by us, by root, or (sticky) by anyone;
//   - the machine-wide store /dev/shm/win32-objects (/tmp/win32-objects where there is no
//     /dev/shm), shared by every user, when it is a real directory owned by root that no
//     other user may write to unless it is sticky, and we may create files in it. Only a
//     root process creates it (root-owned, 1777), as the installed package does at boot;
//   - otherwise the user's private store /dev/shm/win32-objects-<uid> (or under /tmp):
//     created 0700 if missing, used only when it is a real directory owned by us that
//     nobody else may enter. Anything else under that name is refused (ERROR_ACCESS_DENIED).
// So no other user can own a directory we keep objects in: a directory's owner could
// remove or rename any name in it, and close it to everyone.
#pragma once

#include <memory>

#include "win32/posix/unique_fd.h"
#include "win32/win32.h"

namespace win32::posix {

// The current store's directory, opened and checked. The environment and the directories
// are looked at on every call, so a process (a test, say) may move to another store; each
// directory is opened once and then used through its descriptor, unless it was replaced.
// When `sweep_due` is given, the call counts as a creation in the store and *sweep_due
// says whether this one should sweep away what dead processes left (see SweepStore).
DWORD CurrentStore(std::shared_ptr<const UniqueFd>* out, bool* sweep_due = nullptr) noexcept;

// Closes the store directories kept open, so that the next call opens its store afresh.
// For tests that count descriptors.
void ForgetStores() noexcept;

// Raises the soft limit on open descriptors to the hard limit, once per process: every
// handle costs a descriptor, and Windows programs expect many more handles than the usual
// soft limit of 1024.
void RaiseDescriptorLimit() noexcept;

}  // namespace win32::posix
