// SPDX-License-Identifier: MIT
// Process-wide state behind a mutex, safe across fork(): the one way the layer keeps its
// tables (handles, views, objects in use, store directories).
#pragma once

#include <pthread.h>

namespace win32::posix {

// The process's one `State`, made on first use and never destroyed, since it may be used
// until the very end of the process. `State` has a member `mutex`, which is held across
// every fork(), so that a child never inherits it locked by a thread that the child does not
// have. A `State` with a static AfterForkInChild() has it run in the child first.
template <typename State>
State& ForkSafeGlobal() {
    static State* const state = [] {
        auto* made = new State();
        ::pthread_atfork([] { ForkSafeGlobal<State>().mutex.lock(); },
                         [] { ForkSafeGlobal<State>().mutex.unlock(); },
                         [] {
                             if constexpr (requires { State::AfterForkInChild(); }) {
                                 State::AfterForkInChild();
                             }
                             ForkSafeGlobal<State>().mutex.unlock();
                         });
        return made;
    }();
    return *state;
}

}  // namespace win32::posix
