// SPDX-License-Identifier: MIT
#include "server/request_log.h"

#include "server/platform.h"

namespace share_server {

bool RequestLog::Open(const std::string& path) {
    if (path.empty()) {
        return true;
    }
    if (path == "-") {
        file_ = stdout;
        return true;
    }
    owned_.reset(OpenLogFile(path));
    file_ = owned_.get();
    return file_ != nullptr;
}

bool RequestLog::Write(std::string_view request) {
    if (file_ == nullptr || failed_) {
        return true;
    }
    std::fwrite(request.data(), 1, request.size(), file_);
    std::fputc('\n', file_);
    failed_ = std::fflush(file_) != 0 || std::ferror(file_) != 0;
    return !failed_;
}

}  // namespace share_server
