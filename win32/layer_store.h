// SPDX-License-Identifier: MIT
/*
 * A project extension beside the Win32 subset, not a Windows call: where the
 * layer keeps a named object, so that a program can say in words which store
 * it searched and whose object holds a name there. On Windows the system keeps
 * the names and this says nothing.
 *
 * Usable from C and C++.
 */
#ifndef WIN32_LAYER_STORE_H
#define WIN32_LAYER_STORE_H

#include "win32/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)

static inline BOOL LayerObjectStore(LPCSTR lpName, LPSTR lpStore, DWORD nSize, BOOL* lpOtherUser) {
    (void)lpName;
    if (nSize != 0) lpStore[0] = '\0';
    *lpOtherUser = FALSE;
    return FALSE;
}

#else

/* Puts in `lpStore` (`nSize` bytes, NUL included) the directory that holds,
 * or would hold, the object named `lpName`, and in `*lpOtherUser` whether an
 * entry of another user holds that name there. Returns FALSE, with an empty
 * string and FALSE, when it cannot say (a name the layer refuses, a path
 * longer than `nSize`). Opens nothing and changes nothing. */
BOOL LayerObjectStore(LPCSTR lpName, LPSTR lpStore, DWORD nSize, BOOL* lpOtherUser);

#endif

#ifdef __cplusplus
}
#endif

#endif /* WIN32_LAYER_STORE_H */
