// SPDX-License-Identifier: MIT
#include "win32/posix/pi_mutex.h"

#include <time.h>

#include <cerrno>

#include "win32/posix/deadline.h"
#include "win32/posix/errors.h"
#include "win32/posix/syscalls.h"

namespace win32::posix {
namespace {

// Rounds of a take that did not sleep in the kernel (the word changed under us, a dead owner
// taken over by another taker first) before each further round waits a millisecond: a page
// rewritten without pause costs its waiters no CPU to speak of.
constexpr int kRoundsBeforePausing = 16;

// Attempts of a release whose word was rewritten under it before it leaves the word free.
constexpr int kReleaseAttempts = 8;

// Kernels before 5.14 have no FUTEX_LOCK_PI2; FUTEX_LOCK_PI's time-out is on CLOCK_REALTIME.
std::atomic<bool> no_lock_pi2{false};

long LockPiRealtime(uint32_t* word, const Deadline& deadline) noexcept {
    struct timespec end;
    return CallFutex(word, FUTEX_LOCK_PI, 0, deadline.Realtime(&end), nullptr, 0);
}

// Sleeps in the kernel until the lock word is ours or the deadline passes.
long LockPi(uint32_t* word, const Deadline& deadline) noexcept {
    if (no_lock_pi2.load(std::memory_order_relaxed)) return LockPiRealtime(word, deadline);
    struct timespec end;
    const long r = CallFutex(word, FUTEX_LOCK_PI2, 0, deadline.Monotonic(&end), nullptr, 0);
    if (r == 0 || (errno != ENOSYS && errno != EINVAL)) return r;
    // EINVAL may also be a word at odds with the kernel's queue: then the older call says so
    // too, and FUTEX_LOCK_PI2 stays in use.
    const long again = LockPiRealtime(word, deadline);
    if (again == 0 || (errno != EINVAL && errno != ENOSYS)) {
        no_lock_pi2.store(true, std::memory_order_relaxed);
    }
    return again;
}

// Makes the lock word that names `name` (no live thread, or this one) name `tid` instead,
// keeping FUTEX_WAITERS so that the release asks the kernel. False when the word changed.
bool TakeOver(PiMutexWords* words, uint32_t name, uint32_t tid) noexcept {
    uint32_t seen = LockWord(words).load(std::memory_order_relaxed);
    if ((seen & FUTEX_TID_MASK) != name) return false;
    return LockWord(words).compare_exchange_strong(
        seen, tid | (seen & FUTEX_WAITERS), std::memory_order_acquire, std::memory_order_relaxed);
}

// Drops FUTEX_OWNER_DIED from the word `tid` now holds (the kernel keeps the bit when it
// gives out a word that had it), so that the release is plain again. Best effort.
void ClearOwnerDied(PiMutexWords* words, uint32_t tid) noexcept {
    uint32_t seen = LockWord(words).load(std::memory_order_relaxed);
    if ((seen & FUTEX_OWNER_DIED) == 0 || (seen & FUTEX_TID_MASK) != tid) return;
    LockWord(words).compare_exchange_strong(seen, seen & ~uint32_t{FUTEX_OWNER_DIED},
                                            std::memory_order_relaxed);
}

}  // namespace

Take TakePiMutex(PiMutexWords* words, uint32_t tid, DWORD milliseconds) noexcept {
    const Deadline deadline = Deadline::After(milliseconds);
    for (int round = 1;; ++round) {
        if (round > kRoundsBeforePausing) {
            if (deadline.Passed()) return Take::kTimeout;
            Pause(kNanosPerMilli, deadline);
        }
        Take taken;
        if (TakeIfFree(words, tid, &taken)) return taken;
        const uint32_t seen = LockWord(words).load(std::memory_order_relaxed);
        if (seen == 0) continue;
        const long r = milliseconds == 0
                           ? CallFutex(&words->lock, FUTEX_TRYLOCK_PI, 0, nullptr, nullptr, 0)
                           : LockPi(&words->lock, deadline);
        const int error = r == 0 ? 0 : errno;
        switch (error) {
            case 0:
            case EOWNERDEAD: {
                // Ours: given by the kernel, or handed over by the last owner or at its death.
                ClearOwnerDied(words, tid);
                taken = RecordTake(words, tid);
                return error == EOWNERDEAD ? Take::kAbandoned : taken;
            }
            case ESRCH:
            case EPERM:
                // The word names no thread that could hold it: one that died holding it with
                // nobody waiting (no release leaves its name there), a kernel thread, or
                // garbage. Ours, abandoned.
                if (TakeOver(words, seen & FUTEX_TID_MASK, tid)) {
                    ClearOwnerDied(words, tid);
                    RecordTake(words, tid);
                    return Take::kAbandoned;
                }
                break;
            case EDEADLK:
                // The word names this thread, which does not own the mutex: a dead thread's
                // ID given to this one, or garbage.
                if (TakeOver(words, tid, tid)) {
                    ClearOwnerDied(words, tid);
                    RecordTake(words, tid);
                    return Take::kAbandoned;
                }
                break;
            case ETIMEDOUT:
                return Take::kTimeout;
            case EAGAIN:
                // A poll: a live thread holds it. A wait: the word changed under the kernel.
                if (milliseconds == 0) return Take::kTimeout;
                break;
            case EINTR:
                break;
            case EINVAL:
                // The word is at odds with the kernel's queue of waiters for it (rewritten
                // under them) until that queue's owner releases: wait, polling slowly.
                if (milliseconds == 0) return Take::kTimeout;
                if (round < kRoundsBeforePausing) round = kRoundsBeforePausing;
                break;
            case ENOSYS:
                return Fail(ERROR_GEN_FAILURE, Take::kFailed);
            default:
                return Fail(ErrorFromErrno(error), Take::kFailed);
        }
        if (milliseconds == 0 && round >= kRoundsBeforePausing) return Take::kTimeout;
    }
}

void UnlockPiMutexSlowly(PiMutexWords* words, uint32_t tid, uint32_t seen) noexcept {
    for (int attempt = 0; attempt < kReleaseAttempts; ++attempt) {
        if ((seen & FUTEX_TID_MASK) != tid) {
            // Rewritten: name this thread again, so that the kernel takes the release and
            // hands the mutex to its queue. The word no longer says whether there is one:
            // ask the kernel.
            const uint32_t ours = tid | FUTEX_WAITERS;
            if (!LockWord(words).compare_exchange_strong(seen, ours, std::memory_order_release,
                                                         std::memory_order_relaxed)) {
                continue;
            }
            seen = ours;
        }
        if (seen == tid) {
            if (LockWord(words).compare_exchange_strong(seen, 0, std::memory_order_release,
                                                        std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        if (CallFutex(&words->lock, FUTEX_UNLOCK_PI, 0, nullptr, nullptr, 0) == 0) return;
        if (errno != EAGAIN && errno != EINTR) break;
        seen = LockWord(words).load(std::memory_order_relaxed);
    }
    // The kernel will not have it (its queue belongs to another owner, or the futex call
    // fails): leave the word naming nobody, so that new takers do not wait for this thread.
    seen = LockWord(words).load(std::memory_order_relaxed);
    if ((seen & FUTEX_TID_MASK) == tid) {
        LockWord(words).compare_exchange_strong(seen, 0, std::memory_order_release,
                                                std::memory_order_relaxed);
    }
}

}  // namespace win32::posix
