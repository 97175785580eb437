// SPDX-License-Identifier: MIT
#include "bench/smaps.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "bench/numbers.h"

namespace bench {

namespace {

// Whether `path`, a mapping's file, is the C library or its loader.
bool IsCLibrary(std::string_view path) {
    // Only the last path component counts, so the library's directory does not matter; a path
    // without a slash is taken whole. The prefix test lets any suffix through, as in "libc.so.6".
    const std::size_t slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return file.starts_with("libc.so") || file.starts_with("ld-linux");
}

// Whether `line` starts a mapping ("start-end perms offset dev inode [path]") rather than
// giving one of its fields ("Rss:   12 kB", "Anonymous:  0 kB").
bool IsMappingLine(std::string_view line) {
    const std::string_view range = line.substr(0, line.find(' '));
    const std::size_t dash = range.find('-');
    // A field's first word, such as "Rss:", has no dash and stops here; a range needs text on both
    // sides of it.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == range.size()) return false;
    for (const char c : range) {
        // The cast matters because isxdigit is undefined for negative char values.
        if (c != '-' && !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

long long CLibraryKibIn(std::string_view smaps) {
    bool in_library = false;
    long long total = 0;
    while (!smaps.empty()) {
        const std::size_t end = smaps.find('\n');
        const std::string_view line = smaps.substr(0, end);
        // A last line without a newline empties the view, which ends the loop.
        smaps.remove_prefix(end == std::string_view::npos ? smaps.size() : end + 1);
        if (IsMappingLine(line)) {
            const std::size_t file = line.find('/');
            // Each mapping line sets this afresh, so a mapping without a path clears it and its
            // Rss is not added.
            in_library = file != std::string_view::npos && IsCLibrary(line.substr(file));
        } else if (in_library && line.starts_with("Rss:")) {
            std::string_view rest = line.substr(4);
            long long kib = 0;
            // One unreadable figure voids the whole sum, since a partial total would pass for a
            // real one.
            if (!TakeNumber(&rest, &kib) || kib < 0) return -1;
            total += kib;
        }
    }
    return total;
}

long long CLibraryKib(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/smaps", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    // Read before fclose, after which the stream may not be used.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? -1 : CLibraryKibIn(text);
}

}  // namespace bench
