// SPDX-License-Identifier: MIT
#include "win32/layer_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "win32/posix/object_name.h"
#include "win32/posix/store_directory.h"
#include "win32/posix/syscalls.h"

BOOL LayerObjectStore(LPCSTR lpName, LPSTR lpStore, DWORD nSize, BOOL* lpOtherUser) {
    using namespace win32::posix;
    if (nSize != 0) lpStore[0] = '\0';
    *lpOtherUser = FALSE;
    if (lpName == nullptr) return FALSE;
    try {
        ObjectName name;
        std::string path;
        std::string file;
        if (ParseObjectName(lpName, &name) != ERROR_SUCCESS ||
            StorePath(name.session, &path) != ERROR_SUCCESS ||
            StoreFileName(name, &file) != ERROR_SUCCESS || path.size() >= nSize) {
            return FALSE;
        }
        std::memcpy(lpStore, path.c_str(), path.size() + 1);
        const std::string entry = path + "/" + file;
        struct stat st;
        if (Sys().fstatat(AT_FDCWD, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_uid != ::geteuid()) {
            *lpOtherUser = TRUE;
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        if (nSize != 0) lpStore[0] = '\0';
        return FALSE;
    }
}
