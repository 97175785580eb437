// SPDX-License-Identifier: MIT
// Where the requests received are written (--log), one per line.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace share_server {

class RequestLog {
  public:
    // No path: no log; "-": standard output. False on failure, with errno.
    bool Open(const std::string& path);

    // False (once, with errno) when the log can no longer be written: a full
    // disk, or a pipe whose reader left.
    bool Write(std::string_view request);

    bool failed() const { return failed_; }

  private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> owned_;
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

}  // namespace share_server
