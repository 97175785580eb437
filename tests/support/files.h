// SPDX-License-Identifier: MIT
// Files as the tests read, write and list them: the one copy of each helper.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace share_test {

// The whole of the file at `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes (or empties) the file at `path`, the user's alone, holding `bytes`; false when any
// step fails.
inline bool WriteFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && written;
}

// The names in the directory `dir` (an object store, say), sorted: none when it does not
// exist (a store is made at its first use), one entry saying why when it cannot be listed.
inline std::vector<std::string> StoreEntries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error == std::errc::no_such_file_or_directory) return {};
    if (error) return {"(unreadable: " + error.message() + ")"};
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace share_test
