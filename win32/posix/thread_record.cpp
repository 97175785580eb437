// SPDX-License-Identifier: MIT
#include "win32/posix/thread_record.h"

#include <pthread.h>
#include <unistd.h>

#include <utility>

namespace win32::posix {
namespace detail {
constinit thread_local ThreadRecord thread_record = {};
}  // namespace detail

namespace {

// The thread's end, run by the C library after the thread's C++ thread_local destructors
// (a thread_local of our own could be destroyed before them).
void EndThread(void* data) {
    ThreadRecord& record = *static_cast<ThreadRecord*>(data);
    record.watched = false;
    record.ended = true;
    for (RecentHandle& entry : record.recent_handles) entry = RecentHandle{};
    delete std::exchange(record.references, nullptr);
    if (const ThreadPart part = std::exchange(record.owned_mutexes, ThreadPart{});
        part.data != nullptr) {
        part.end(part.data);
    }
}

}  // namespace

uint32_t detail::LoadCurrentTid() noexcept {
    // A fork() child's one thread is not its parent's.
    static const int registered =
        ::pthread_atfork(nullptr, nullptr, [] { detail::thread_record.tid = 0; });
    (void)registered;
    thread_record.tid = static_cast<uint32_t>(::gettid());
    return thread_record.tid;
}

bool WatchThreadEnd() noexcept {
    ThreadRecord& record = ThisThread();
    if (record.watched) return true;
    static const struct Key {
        pthread_key_t key;
        bool made;
        Key() { made = ::pthread_key_create(&key, EndThread) == 0; }
    } key;
    if (!key.made || ::pthread_setspecific(key.key, &record) != 0) return false;
    record.watched = true;
    return true;
}

}  // namespace win32::posix
