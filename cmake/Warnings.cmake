# SPDX-License-Identifier: MIT
# One place for the warning set, so every target of the tree builds the same way.
add_library(share_warnings INTERFACE)
if(MSVC)
  target_compile_options(share_warnings INTERFACE /W4 /permissive-)
  if(SHARE_WARNINGS_AS_ERRORS)
    target_compile_options(share_warnings INTERFACE /WX)
  endif()
else()
  target_compile_options(share_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wcast-align
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
  if(SHARE_WARNINGS_AS_ERRORS)
    target_compile_options(share_warnings INTERFACE -Werror)
  endif()
endif()
