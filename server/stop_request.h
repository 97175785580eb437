// SPDX-License-Identifier: MIT
// The stop request that both platforms' stop handlers make: a flag, the sleeps
// it cuts short and the event it sets. Safe to make from any thread, not from
// a signal handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "win32/win32.h"

namespace share_server {

class StopRequest {
  public:
    void Make() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            requested_ = true;
        }
        woken_.notify_all();
        HANDLE event = wake_event_.load();
        if (event != nullptr) {
            SetEvent(event);
        }
        delivered_.store(true);
    }

    bool Made() const { return requested_.load(); }

    // Waits until a stop made is wholly made, its event set: a server that saw
    // the flag in its delay must not take back the event's signal before it
    // is there, or it would be left to the next server. Make() runs to its end
    // in a few instructions once the flag is up.
    void AwaitMade() const {
        while (Made() && !delivered_.load()) {
            std::this_thread::yield();
        }
    }

    void WakeOnStop(HANDLE event) {
        wake_event_.store(event);
        // Made() before the store: the maker may not have seen the event.
        if (Made()) {
            SetEvent(event);
        }
    }

    void Sleep(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> hold(mutex_);
        woken_.wait_for(hold, duration, [this] { return requested_.load(); });
    }

  private:
    std::atomic<bool> requested_{false};
    std::atomic<bool> delivered_{false};
    std::atomic<HANDLE> wake_event_{nullptr};
    std::mutex mutex_;
    std::condition_variable woken_;
};

// The process's one stop request. Never destroyed: the thread that makes it may still be
// inside it while the process ends.
StopRequest& ProcessStopRequest();

}  // namespace share_server
