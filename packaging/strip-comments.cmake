# SPDX-License-Identifier: MIT
# Run by CPack on the staged files before it makes the package: takes the
# compilers' .comment and .note sections out of the programs, as Debian's
# dh_strip does (CPACK_STRIP_FILES strips symbols only; lintian reports
# binary-has-unneeded-section otherwise). The GNU build-id note stays.
# The programs and the shared library, wherever the packages' trees put them
# (one tree per package: programs, runtime, dev).
file(GLOB_RECURSE share_files "${CPACK_TEMPORARY_DIRECTORY}/*")
set(share_programs)
foreach(file IN LISTS share_files)
  if(NOT IS_SYMLINK "${file}" AND file MATCHES "/bin/[^/]+$|/lib/(.*/)?lib[^/]*\\.so\\.[0-9.]+$")
    list(APPEND share_programs "${file}")
  endif()
endforeach()
foreach(program IN LISTS share_programs)
  execute_process(
    COMMAND "${CPACK_SHARE_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
    RESULT_VARIABLE share_strip_status)
  if(NOT share_strip_status EQUAL 0)
    message(FATAL_ERROR "${CPACK_SHARE_STRIP} could not strip ${program}")
  endif()
endforeach()
