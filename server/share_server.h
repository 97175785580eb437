// SPDX-License-Identifier: MIT
// share-server: the reference peer of share-client. It creates the share
// objects of session 1 (channel/share_names.h) through the server library and
// answers each request the client announces.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "library/share_server_api.h"
#include "server/handler.h"
#include "server/options.h"
#include "server/reply_writer.h"
#include "server/request_log.h"

namespace share_server {

// The server's steps over its members: Start (the log, the user's program, the
// library's server,
// the check of the reply against the view), Serve (one request after another
// until a stop or --exit-after), Finish (the library's clean end). What a
// killed server left is settled by the library at the first request.
class ReferenceServer {
  public:
    explicit ReferenceServer(const Options& options);
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;
    ~ReferenceServer();

    // 0 when the server is up; otherwise its exit status.
    int Start();
    // Returns the exit status.
    int Serve();
    void Finish();

  private:
    using Clock = std::chrono::steady_clock;

    // What the library's next request gets as its time-out: until the
    // deadline of --exit-after, or none.
    std::uint32_t TimeLeft() const;
    // Answers one request: the log, the delay, the reply.
    int Answer(std::string_view request);

    const Options& options_;
    RequestLog log_;
    std::unique_ptr<Handler> handler_;  // null: the echo
    ReplyWriter reply_writer_;
    share_server_end* server_ = nullptr;
    Clock::time_point deadline_ = Clock::time_point::max();
};

// Runs the server until it is asked to stop; returns its exit status.
int RunServer(const Options& options);

}  // namespace share_server
