// SPDX-License-Identifier: MIT
// The shared C library's part of a program's resident memory, from /proc/PID/smaps. Its
// pages are shared by every program, and how many of them a fault brings in varies from
// run to run with the page cache: some 1.5-1.8 MiB of a small program's peak, give or take
// 150 KiB. File pages stay mapped once brought in, so what is resident at the end is what
// was at the peak.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace bench {

// The resident KiB of the mappings of the C library (libc.so.*) and its loader
// (ld-linux*) in `smaps`, the text of a /proc/PID/smaps; -1 when a mapping's Rss cannot be
// read.
long long CLibraryKibIn(std::string_view smaps);

// The same of process `pid`; -1 when its smaps cannot be read.
long long CLibraryKib(pid_t pid);

}  // namespace bench
