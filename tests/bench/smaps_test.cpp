// SPDX-License-Identifier: MIT
// The C library's part of a program's resident memory, which the client's memory target
// leaves out: only the mappings of the library and its loader count, every one of them.
#include "bench/smaps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace bench {
namespace {

TEST(SmapsTest, CountsTheCLibraryAndItsLoaderOnly) {
    const char* const smaps =
        "55a9baac3000-55a9baac9000 r--p 00000000 fe:00 5317137    /usr/bin/share-client\n"
        "Size:                 24 kB\n"
        "Rss:                  24 kB\n"
        "Anonymous:             0 kB\n"
        "7facbc486000-7facbc4ac000 r--p 00000000 fe:00 332835     "
        "/usr/lib/x86_64-linux-gnu/libc.so.6\n"
        "Size:                152 kB\n"
        "Rss:                 148 kB\n"
        "AnonHugePages:         0 kB\n"
        "7facbc4ac000-7facbc602000 r-xp 00026000 fe:00 332835     "
        "/usr/lib/x86_64-linux-gnu/libc.so.6\n"
        "Rss:                1040 kB\n"
        "VmFlags: rd ex mr mw me sd\n"
        "7facbc65b000-7facbc668000 rw-p 00000000 00:00 0 \n"
        "Rss:                  20 kB\n"
        "7facbc67e000-7facbc6a4000 r-xp 00001000 fe:00 332383     "
        "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n"
        "Rss:                 152 kB\n"
        "7facbc6a4000-7facbc6ae000 r--p 00000000 fe:00 332390     "
        "/usr/lib/x86_64-linux-gnu/libcrypt.so.1\n"
        "Rss:                  40 kB\n"
        "7ffe634f7000-7ffe63518000 rw-p 00000000 00:00 0          [stack]\n"
        "Rss:                  12 kB\n";
    EXPECT_EQ(CLibraryKibIn(smaps), 148 + 1040 + 152);
    EXPECT_EQ(CLibraryKibIn(""), 0) << "a program that maps no C library (linked statically)";
    EXPECT_EQ(CLibraryKibIn("7f00-7f10 r--p 0 fe:00 1 /lib/libc.so.6\nRss: many kB\n"), -1);
}

// This test program maps the C library: its part is there, and less than the whole.
TEST(SmapsTest, FindsTheCLibraryOfARunningProcess) {
    const long long library = CLibraryKib(::getpid());
    std::ifstream status("/proc/self/status");
    long long rss = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stoll(line.substr(6));
    }
    ASSERT_GT(rss, 0);
    EXPECT_GT(library, 0);
    EXPECT_LT(library, rss);
    EXPECT_EQ(CLibraryKib(-1), -1) << "no such process";
}

}  // namespace
}  // namespace bench
