// SPDX-License-Identifier: MIT
#include "server/share_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "server/partial_objects.h"
#include "server/platform.h"

namespace share_server {

ReferenceServer::ReferenceServer(const Options& options)
    : options_(options),
      handler_(MakeHandler(options.handler)),
      reply_writer_(options, handler_.get()) {}

ReferenceServer::~ReferenceServer() {
    Finish();
}

int ReferenceServer::Start() {
    if (!log_.Open(options_.log_path)) {
        std::fprintf(stderr, "share-server: cannot open the log %s: %s\n",
                     options_.log_path.c_str(), std::strerror(errno));
        return 1;
    }
    // The program first: one that cannot run is told before any object is made,
    // and the server never says it is ready.
    if (handler_) {
        std::string error;
        if (!handler_->Start(&error)) {
            std::fprintf(stderr, "share-server: %s; not started\n", error.c_str());
            return 1;
        }
    }
    share_server_config config{};
    config.share_size = options_.share_size;
    if (share_server_open(&config, &server_) != SHARE_SERVER_OK) {
        return 1;
    }
    const std::size_t capacity = share_server_reply_capacity(server_);
    if (options_.reply == ReplyMode::kPattern && options_.reply_bytes > capacity) {
        std::fprintf(stderr,
                     "share-server: a reply of %llu bytes and its NUL do not fit the "
                     "view of %llu bytes (share-server --help lists the options)\n",
                     static_cast<unsigned long long>(options_.reply_bytes),
                     static_cast<unsigned long long>(capacity + 1));
        return 2;
    }
    if (options_.exit_after_seconds) {
        deadline_ = Clock::now() + std::chrono::seconds(*options_.exit_after_seconds);
    }
    std::fputs("share-server: ready\n", stdout);
    std::fflush(stdout);
    StopServerOnStop(server_);
    return 0;
}

std::uint32_t ReferenceServer::TimeLeft() const {
    if (deadline_ == Clock::time_point::max()) {
        return SHARE_SERVER_INFINITE;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(left.count(), 0, SHARE_SERVER_INFINITE - 1));
}

int ReferenceServer::Answer(std::string_view request) {
    if (!log_.Write(request)) {
        std::fprintf(stderr, "share-server: cannot write the log (%s); stopping\n",
                     std::strerror(errno));
        RequestStop();
    }
    if (options_.delay_ms != 0) {
        SleepMilliseconds(options_.delay_ms);
    }
    return reply_writer_.Answer(server_, request);
}

int ReferenceServer::Serve() {
    for (;;) {
        const char* request = nullptr;
        std::size_t length = 0;
        int status = share_server_next(server_, TimeLeft(), &request, &length);
        if (status == SHARE_SERVER_STOPPED) {
            break;
        }
        if (status == SHARE_SERVER_TIMEOUT) {
            if (TimeLeft() == 0) {
                break;
            }
            continue;
        }
        if (status == SHARE_SERVER_OK) {
            status = Answer(std::string_view(request, length));
            if (status == SHARE_SERVER_STOPPED) {
                break;  // unanswered: the record keeps it for the next server
            }
        }
        if (status != SHARE_SERVER_OK) {
            return 1;  // the library said what failed
        }
    }
    return log_.failed() ? 1 : 0;
}

void ReferenceServer::Finish() {
    if (server_ == nullptr) {
        return;
    }
    // No stop may be inside the server while it closes.
    StopServerOnStop(nullptr);
    share_server_close(server_);
    server_ = nullptr;
}

int RunServer(const Options& options) {
    if (AnswersNothing(options)) {
        return RunPartialObjects(options);
    }
    ReferenceServer server(options);
    if (int status = server.Start(); status != 0) {
        return status;
    }
    int status = server.Serve();
    server.Finish();
    return status;
}

}  // namespace share_server
