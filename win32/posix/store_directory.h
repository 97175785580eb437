// SPDX-License-Identifier: MIT
// Which directory holds the named objects, and whether it can be trusted.
//
// A name's namespace picks its store, as the object manager gives each logon session a
// namespace of its own:
//   - WIN32_OBJECTS_DIR, when set, holds every name: created (0700) if missing, used when it
//     is a real directory owned by us or by root that nobody else may write to, or a sticky
//     one like /tmp. A directory of another user is refused: its owner could remove any name
//     in it and close it to us.
//   - Session names ("Session\\1\\X", "Local\\X", a bare "X") are the user's own, in a store
//     nobody else can make entries in: "win32-objects" in the user's runtime directory
//     ($XDG_RUNTIME_DIR, or /run/user/<uid> when it is ours and 0700 with the variable
//     unset); only where there is neither, /dev/shm/win32-objects-<uid> (/tmp where there is
//     no /dev/shm), created 0700 and used only while it is a real directory of ours that
//     nobody else may enter. Anything else under that name is refused (ERROR_ACCESS_DENIED,
//     with one line on stderr that names the path and the ways out).
//   - Global names ("Global\\X") live in the machine-wide store /dev/shm/win32-objects
//     (/tmp/win32-objects without /dev/shm), where every user may create names and each
//     object file is its owner's alone: used while it is a real directory owned by root
//     that no other user may write to unless it is sticky. Only a root process creates it
//     (root-owned, 1777), as the installed package does at boot. Where there is none, or it
//     is not fit to use, Global names go to the user's own store.
// So processes of different users meet only under Global names, or in a store they share
// through WIN32_OBJECTS_DIR.
#pragma once

#include <memory>
#include <string>

#include "win32/posix/unique_fd.h"
#include "win32/win32.h"

namespace win32::posix {

// The store of the names of `session` (0: Global; 1: the user's), opened and checked. The
// environment and the directories are looked at on every call, so a process (a test, say)
// may move to another store; each directory is opened once and then used through its
// descriptor, unless it was replaced. When `sweep_due` is given, the call counts as a
// creation in the store and *sweep_due says whether this one should sweep away what dead
// processes left (see SweepStore).
DWORD CurrentStore(unsigned session, std::shared_ptr<const UniqueFd>* out,
                   bool* sweep_due = nullptr) noexcept;

// The directory that holds (or would hold) the names of `session`, as CurrentStore would
// choose it, without opening or checking it.
DWORD StorePath(unsigned session, std::string* path) noexcept;

// Closes the store directories kept open, so that the next call opens its store afresh.
// For tests that count descriptors.
void ForgetStores() noexcept;

// Raises the soft limit on open descriptors to the hard limit, once per process: every
// handle costs a descriptor, and Windows programs expect many more handles than the usual
// soft limit of 1024.
void RaiseDescriptorLimit() noexcept;

}  // namespace win32::posix
