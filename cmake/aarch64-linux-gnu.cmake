# SPDX-License-Identifier: MIT
# Cross build for 64-bit Arm Linux with Debian's cross compiler (package
# g++-aarch64-linux-gnu), used by the `arm64` preset. The tests run under
# qemu-user (package qemu-user), which finds the target's loader and C library
# in QEMU_LD_PREFIX; ctest, the build's test listing and the tests' own child
# processes all go through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(SHARE_CROSS_TRIPLE aarch64-linux-gnu)
find_program(_cross_gcc NAMES ${SHARE_CROSS_TRIPLE}-gcc NO_CACHE)
find_program(_cross_gxx NAMES ${SHARE_CROSS_TRIPLE}-g++ NO_CACHE)
if(NOT _cross_gcc OR NOT _cross_gxx)
  message(FATAL_ERROR "${SHARE_CROSS_TRIPLE}-gcc/g++ not found: install g++-aarch64-linux-gnu")
endif()
set(CMAKE_C_COMPILER ${_cross_gcc})
set(CMAKE_CXX_COMPILER ${_cross_gxx})

set(CMAKE_FIND_ROOT_PATH /usr/${SHARE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(_qemu NAMES qemu-aarch64 NO_CACHE)
if(_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QEMU_LD_PREFIX=/usr/${SHARE_CROSS_TRIPLE} ${_qemu})
endif()
