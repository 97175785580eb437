// SPDX-License-Identifier: MIT
// Marks the functions of one exchange: a set, a wait, and what they call on the way.
//
// After a switch between processes every page the next few calls touch costs a miss in the
// translation cache, and a virtual machine pays a two-level page walk for each. GCC and Clang
// put hot functions in .text.hot, which the linker gathers in one place, so the code of an
// exchange spans a page or two instead of one per source file.
#pragma once

#if defined(__GNUC__)
#define WIN32_HOT_PATH __attribute__((hot))
#else
#define WIN32_HOT_PATH
#endif
