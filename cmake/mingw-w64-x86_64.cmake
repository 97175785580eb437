# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64), used by the `windows` preset.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)

# Debian ships each compiler in two thread models. The "posix" one provides
# std::thread, std::mutex and friends (through winpthreads, linked in
# statically below), as MSVC does; the "win32" one of GCC 12 does not. Prefer
# it when present.
find_program(_mingw_gcc NAMES ${MINGW_PREFIX}-gcc-posix ${MINGW_PREFIX}-gcc NO_CACHE)
find_program(_mingw_gxx NAMES ${MINGW_PREFIX}-g++-posix ${MINGW_PREFIX}-g++ NO_CACHE)
if(NOT _mingw_gcc OR NOT _mingw_gxx)
  message(FATAL_ERROR "${MINGW_PREFIX}-gcc/g++ not found: install g++-mingw-w64-x86-64")
endif()
set(CMAKE_C_COMPILER ${_mingw_gcc})
set(CMAKE_CXX_COMPILER ${_mingw_gxx})
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the C and C++ runtimes (and winpthreads) in, so that the programs need
# no DLL beyond the system's (kernel32, msvcrt).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
