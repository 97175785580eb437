# SPDX-License-Identifier: MIT
# Hardening of the optimised builds (Release, RelWithDebInfo, MinSizeRel) of
# ELF programs, where the compiler and linker take the flags: fortified C
# library calls (_FORTIFY_SOURCE=2, which needs optimisation), stack
# protectors in functions with arrays or address-taken locals
# (-fstack-protector-strong), and a relocation table that is read-only once
# the program has started (-z relro -z now). Debian's tools (dpkg-buildflags,
# lintian) ask the same of a package. Flags given by the user, such as
# dpkg-buildflags' CPPFLAGS, come first: a _FORTIFY_SOURCE of theirs is kept.
# The Windows build (mingw-w64's GCC) gets the stack protector only: its checks
# live in GCC's libssp, linked in statically like the other runtimes, so that
# the programs still need no DLL beyond the system's.
option(SHARE_HARDENING "Harden optimised builds (fortify, stack protector, full RELRO)" ON)
if(NOT SHARE_HARDENING OR MSVC)
  return()
endif()

if(WIN32)
  if(MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The flag at link time too: it is what makes GCC link libssp (libssp.a, as the
    # toolchain's -static asks).
    add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-fstack-protector-strong>)
    add_link_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-fstack-protector-strong>)
  endif()
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

set(share_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")

# A _FORTIFY_SOURCE defined already (by the user's flags, or by a compiler
# that defines it itself) is not defined twice, which would be a warning.
check_cxx_source_compiles("
#ifdef _FORTIFY_SOURCE
#error defined already
#endif
int main() { return 0; }" SHARE_FORTIFY_UNDEFINED)
if(SHARE_FORTIFY_UNDEFINED)
  add_compile_definitions($<${share_optimised}:_FORTIFY_SOURCE=2>)
endif()

check_cxx_compiler_flag(-fstack-protector-strong SHARE_HAS_STACK_PROTECTOR_STRONG)
if(SHARE_HAS_STACK_PROTECTOR_STRONG)
  add_compile_options($<${share_optimised}:-fstack-protector-strong>)
endif()

check_linker_flag(CXX "LINKER:-z,relro,-z,now" SHARE_HAS_RELRO_NOW)
if(SHARE_HAS_RELRO_NOW)
  add_link_options($<${share_optimised}:LINKER:-z,relro,-z,now>)
endif()
