// SPDX-License-Identifier: MIT
// The stop request that both platforms' stop handlers make: a flag, the sleeps
// it cuts short and the server it stops. Safe to make from any thread, not from
// a signal handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "library/share_server_api.h"

namespace share_server {

class StopRequest {
  public:
    void Make() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            requested_ = true;
            if (server_ != nullptr) {
                share_server_stop(server_);
            }
        }
        woken_.notify_all();
    }

    bool Made() const { return requested_.load(); }

    // From now on a stop also stops `server` (nullptr: no server); a stop
    // made earlier stops it at once. Once this returns with nullptr, no stop
    // is still inside the server that was: the server's end takes back a
    // stop's signal on the send event when it closes, which it can do only
    // once the signal is there.
    void StopServer(share_server_end* server) {
        std::lock_guard<std::mutex> hold(mutex_);
        server_ = server;
        if (server_ != nullptr && requested_) {
            share_server_stop(server_);
        }
    }

    void Sleep(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> hold(mutex_);
        woken_.wait_for(hold, duration, [this] { return requested_.load(); });
    }

  private:
    std::atomic<bool> requested_{false};
    share_server_end* server_ = nullptr;
    std::mutex mutex_;
    std::condition_variable woken_;
};

// The process's one stop request. Never destroyed: the thread that makes it may still be
// inside it while the process ends.
StopRequest& ProcessStopRequest();

}  // namespace share_server
