// SPDX-License-Identifier: MIT
// A stop asked of the server's end: a flag, and the event it sets so that the
// wait the server sleeps in ends. The server sleeps in its waits until a
// request or a stop comes, and looks at nothing in between.
#pragma once

#include <atomic>

#include "win32/win32.h"

namespace share_library {

class StopSignal {
  public:
    void Make() {
        made_.store(true);
        HANDLE event = wake_.load();
        if (event != nullptr) {
            SetEvent(event);
        }
    }

    bool Made() const { return made_.load(); }

    // From now on a stop sets `event`; a stop made earlier sets it at once.
    void WakeOn(HANDLE event) {
        wake_.store(event);
        // Made() after the store: the maker may not have seen the event.
        if (Made()) {
            SetEvent(event);
        }
    }

  private:
    std::atomic<bool> made_{false};
    std::atomic<HANDLE> wake_{nullptr};
};

}  // namespace share_library
