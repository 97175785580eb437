// SPDX-License-Identifier: MIT
#include "win32/posix/event_core.h"

#include <linux/futex.h>

#include <cerrno>
#include <climits>

#include "win32/posix/errors.h"
#include "win32/posix/futex.h"
#include "win32/posix/hot_path.h"
#include "win32/posix/object_store.h"

namespace win32::posix {
namespace {

using namespace event_word;

// How long a waiter spins on the state word before it goes to sleep. Waking a sleeping peer
// through the futex costs 25-30 us of system calls and scheduling on the machines we measured
// (virtual machines), and charges about as much CPU to the sleeper as a spin of this length.
// A spin shorter than one wake-up is worse than none: a pair of processes that falls asleep
// once then sleeps on every handoff (measured: 4 us spin, 7 us per piped line; 50 us spin,
// 0.3 us per line). The benchmark's spin sweep is how this was chosen.
constexpr int64_t kSpinNanoseconds = 50000;

// Spinning pays only while the peer answers within the spin. After this many spins in a row
// that ended without the signal, a waiter sleeps at once, and spins again only on every
// 2^k-th wait (k growing to kMaxSpinBackoffShift) to find out whether things have changed:
// so a peer that shares our CPU, or answers slowly, costs at most a spin now and then.
constexpr uint32_t kWastedSpinsBeforeBackoff = 4;
constexpr uint32_t kMaxSpinBackoffShift = 8;

// The clock is read once per this many spins.
constexpr int kSpinsPerClockRead = 32;

// A compare-and-swap on the state word fails only when the word changed meanwhile. This many
// failures in a row mean that the page is being rewritten without end: the caller stops
// trying (a set then leaves the work to the kernel).
constexpr int kCasTries = 64;

// Passes of a wait in a row that neither slept nor ended (the word changed under each look).
// Past this many, each pass first pauses kPauseNanoseconds: a page rewritten without end
// costs a waiter a look a millisecond, and a timed wait still ends on time.
constexpr int kFruitlessPasses = 64;
constexpr int64_t kPauseNanoseconds = 1000000;

// A set's wake-up can go to a sleeper that is being killed and has not left the kernel's
// queue yet: its grant then stays in the word. So the newest auto-reset sleeper of several,
// the lookout, sleeps apart, on a word of its own, and looks at the state word this often; a
// grant that it finds there at two looks in a row, the word unchanged, nobody is coming for,
// and it claims it. The other sleepers sleep on the state word untimed, in the order they
// came: the lookout's looks do not move them. A lookout that a newer sleeper relieves sleeps
// on the state word behind the others, and a set that wakes nobody there wakes the lookout.
constexpr DWORD kLookMilliseconds = 50;
constexpr int64_t kLookNanoseconds = int64_t{kLookMilliseconds} * kNanosPerMilli;

// A set hands a grant to a sleeper only while this leaves room for concurrent setters below
// kMaxGrants; past it, the event keeps the signal (grants enough are waiting for claimers).
constexpr uint32_t kGrantLimit = kMaxGrants / 2;

// FUTEX_WAKE_OP's encoding. The comparison (old value < 0: bit 31) says whether the kernel
// also wakes sleepers of the second word, the same word here; the layer never sets that bit.
constexpr uint32_t WakeOp(uint32_t op, uint32_t oparg, uint32_t cmp, uint32_t cmparg) {
    return (op & 0xfu) << 28 | (cmp & 0xfu) << 24 | (oparg & 0xfffu) << 12 | (cmparg & 0xfffu);
}
constexpr uint32_t kAddGrant =
    WakeOp(FUTEX_OP_ADD | FUTEX_OP_OPARG_SHIFT, kGrantShift, FUTEX_OP_CMP_LT, 0);
constexpr uint32_t kSetSignal = WakeOp(FUTEX_OP_OR, kSignalled, FUTEX_OP_CMP_LT, 0);
constexpr uint32_t kNoChange = WakeOp(FUTEX_OP_ADD, 0, FUTEX_OP_CMP_LT, 0);  // a plain wake-up

// ThreadSanitizer does not see the kernel change the word in a set: a write of the word of its
// own, before the call, shows it that the set happens before the wait it releases.
WIN32_HOT_PATH inline void ReleaseForTsan(std::atomic_ref<uint32_t> state) noexcept {
#if WIN32_UNDER_TSAN
    state.fetch_add(0, std::memory_order_release);
#else
    (void)state;
#endif
}

// The word with the count cleared (Q = 0) and its generation stepped.
constexpr uint32_t Healed(uint32_t word) {
    return (word & ~(kSleeperMask | kGenerationMask)) | kMaxSleepers << kSleeperShift |
           ((word + (1u << kGenerationShift)) & kGenerationMask);
}

}  // namespace

uint32_t event_word::Initial(bool signalled) noexcept {
    return kMaxSleepers << kSleeperShift | (signalled ? kSignalled : 0);
}

bool SpinPolicy::ShouldSpin() noexcept {
    if (slept_to_deadline_.load(std::memory_order_relaxed)) {
        slept_to_deadline_.store(false, std::memory_order_relaxed);
        return false;
    }
    if (wasted_.load(std::memory_order_relaxed) < kWastedSpinsBeforeBackoff) return true;
    const uint32_t skip = skip_.load(std::memory_order_relaxed);
    if (skip == 0) return true;  // try spinning again
    skip_.store(skip - 1, std::memory_order_relaxed);
    return false;
}

// Writes only what changes: a wait that spins to its signal every time writes nothing here.
void SpinPolicy::SpinPaid() noexcept {
    if (wasted_.load(std::memory_order_relaxed) != 0) wasted_.store(0, std::memory_order_relaxed);
    if (shift_.load(std::memory_order_relaxed) != 0) shift_.store(0, std::memory_order_relaxed);
    if (skip_.load(std::memory_order_relaxed) != 0) skip_.store(0, std::memory_order_relaxed);
}

void SpinPolicy::SpinWasted() noexcept {
    const uint32_t wasted = wasted_.load(std::memory_order_relaxed) + 1;
    wasted_.store(wasted, std::memory_order_relaxed);
    if (wasted < kWastedSpinsBeforeBackoff) return;
    uint32_t shift = shift_.load(std::memory_order_relaxed);
    if (shift < kMaxSpinBackoffShift) shift_.store(++shift, std::memory_order_relaxed);
    skip_.store((1u << shift) - 1, std::memory_order_relaxed);
}

EventCore::EventCore(UniqueMapping page, bool manual) noexcept
    : page_(std::move(page)),
      manual_(manual),
      may_spin_(MaySpin()),  // asked once per process, here rather than in a first wait
      rseq_offset_(RseqAreaOffset()),
      word_(reinterpret_cast<uint32_t*>(static_cast<char*>(page_.Get()) + kEventStateOffset)),
      setter_cpu_(word_ + 1) {
    static_assert(kEventStateOffset + 3 * sizeof(uint32_t) <= kNameOffset);
}

WIN32_HOT_PATH bool EventCore::Set() noexcept {
    // A relaxed store to a line this call writes anyway; it tells waiters on this processor
    // that spinning for us is futile.
    std::atomic_ref<uint32_t> setter_cpu(*setter_cpu_);
    const uint32_t cpu = CurrentCpu(rseq_offset_);
    if (setter_cpu.load(std::memory_order_relaxed) != cpu) {
        setter_cpu.store(cpu, std::memory_order_relaxed);
    }
    return manual_ ? SetManual() : SetAuto();
}

WIN32_HOT_PATH bool EventCore::SetAuto() noexcept {
    std::atomic_ref<uint32_t> state = State();
    uint32_t word = state.load(std::memory_order_relaxed);
    for (int i = 0; i < kCasTries; ++i) {
        if (Sleepers(word) != 0 && Grants(word) < kGrantLimit) break;  // hand it over, below
        // Nobody to hand it to: the event keeps it. A set that finds the event set writes the
        // word all the same, so that the waiter that takes the signal sees this set's writes.
        if (state.compare_exchange_strong(word, (word | kSignalled) & ~kUnused,
                                          std::memory_order_release, std::memory_order_relaxed)) {
            return true;
        }
    }
    // One grant more, and the oldest sleeper woken, in one call: a setter killed around it
    // did both or neither, so no grant waits for a wake-up that never comes.
    ReleaseForTsan(state);
    const long woken = FutexWakeOp(word_, 1, kAddGrant);
    if (woken < 0) return Fail(ErrorFromErrno(errno), false);
    if (woken > 0) return true;
    // Nobody asleep in the queue: the lookout, if there is one, takes the grant.
    if (FutexWakeOp(Lookout(), 1, kNoChange) > 0) return true;
    // Nobody woke: the kernel's queue was empty, so the sleepers counted died, or have not
    // fallen asleep yet (their sleep sees the word changed, and they look again). If nobody
    // wrote the word since, nobody has fallen asleep since either (nobody sleeps on a grant):
    // the count goes, and the grant becomes the event's signal. Otherwise only the grant
    // does; several such collapse into the one signal an auto-reset event holds.
    uint32_t granted = word + kGrant;
    if (state.compare_exchange_strong(granted, Healed(word) | kSignalled, std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return true;
    }
    word = granted;
    for (int i = 0; i < kCasTries && Grants(word) != 0; ++i) {
        if (state.compare_exchange_strong(word, ((word - kGrant) | kSignalled) & ~kUnused,
                                          std::memory_order_release, std::memory_order_relaxed)) {
            return true;
        }
    }
    return true;  // claimed meanwhile, or left as a grant for the next waiter to claim
}

bool EventCore::SetManual() noexcept {
    std::atomic_ref<uint32_t> state = State();
    uint32_t word = state.load(std::memory_order_relaxed);
    // A set event has no sleeper to wake: each one counted is awake already (the set that
    // set it woke it), dead, or will see S before it sleeps.
    for (int i = 0; i < kCasTries && (Sleepers(word) == 0 || Signalled(word)); ++i) {
        if (state.compare_exchange_strong(word, (word | kSignalled) & ~kUnused,
                                          std::memory_order_release, std::memory_order_relaxed)) {
            return true;
        }
    }
    // Set and every sleeper woken in one call. The phase moved: a sleeper that wakes is
    // released, whatever ResetEvent does next.
    ReleaseForTsan(state);
    const long woken = FutexWakeOp(word_, INT_MAX, kSetSignal);
    if (woken < 0) return Fail(ErrorFromErrno(errno), false);
    if (woken == 0) {
        // Nobody asleep: the count goes, as in SetAuto.
        uint32_t set = word | kSignalled;
        state.compare_exchange_strong(set, Healed(word) | kSignalled, std::memory_order_release,
                                      std::memory_order_relaxed);
    }
    return true;
}

void EventCore::Reset() noexcept {
    std::atomic_ref<uint32_t> state = State();
    if (!manual_) {
        state.fetch_and(~kSignalled, std::memory_order_relaxed);
        return;
    }
    // The phase steps to the next even value: a wait that saw the set event's phase before
    // sees it moved.
    uint32_t word = state.load(std::memory_order_relaxed);
    for (int i = 0; i < kCasTries && Signalled(word); ++i) {
        const uint32_t next = (word & ~kPhaseMask) | ((word + 1) & kPhaseMask);
        if (state.compare_exchange_strong(word, next & ~kUnused, std::memory_order_relaxed,
                                          std::memory_order_relaxed)) {
            return;
        }
    }
}

// Takes an auto-reset event's signal, without claiming a grant: those are for waiters that
// sleep. The event is reset by the waiter that takes it. (A manual-reset wait reads S and its
// phase itself.)
WIN32_HOT_PATH bool EventCore::TakeSignal() noexcept {
    std::atomic_ref<uint32_t> state = State();
    uint32_t word = state.load(std::memory_order_acquire);
    for (int i = 0; i < kCasTries && Signalled(word); ++i) {
        if (state.compare_exchange_strong(word, word & ~kSignalled, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// Whether a manual-reset wait that began at `phase` sees, in `word`, a set since.
WIN32_HOT_PATH inline bool EventCore::Released(uint32_t word, uint32_t phase) const noexcept {
    return Signalled(word) || (word & kPhaseMask) != phase;
}

// Claims a grant that no sleeper took: a poll's last try. Grants wait for the sleepers a set
// woke, but one killed before it took its grant leaves it to the next wait, this one included.
bool EventCore::ClaimGrant() noexcept {
    if (manual_) return false;
    std::atomic_ref<uint32_t> state = State();
    uint32_t word = state.load(std::memory_order_acquire);
    for (int i = 0; i < kCasTries && Grants(word) != 0; ++i) {
        if (state.compare_exchange_strong(word, (word - kGrant) & ~kUnused,
                                          std::memory_order_acquire, std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

bool EventCore::SetterSharesOurCpu() const noexcept {
    const uint32_t setter = std::atomic_ref<uint32_t>(*setter_cpu_).load(std::memory_order_relaxed);
    return setter != 0 && setter == CurrentCpu(rseq_offset_);
}

WIN32_HOT_PATH DWORD EventCore::Wait(DWORD milliseconds,
                                     const std::weak_ptr<KernelObject>* object) noexcept {
    // A manual-reset wait is released by S, or by the phase moving from where it began.
    uint32_t phase = 0;
    if (manual_) {
        const uint32_t word = State().load(std::memory_order_acquire);
        if (Signalled(word)) return WAIT_OBJECT_0;
        phase = word & kPhaseMask;
    } else if (TakeSignal()) {
        return WAIT_OBJECT_0;
    }
    if (milliseconds == 0) return ClaimGrant() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;

    // The clock only when it is needed: after a switch between processes every page touched
    // costs a miss in the translation cache, and the clock's are two.
    const bool spin = may_spin_ && spin_policy_.ShouldSpin() && !SetterSharesOurCpu();
    const int64_t start = spin || milliseconds != INFINITE ? MonotonicNanoseconds() : 0;
    if (spin) {
        for (int64_t now = start; now - start < kSpinNanoseconds; now = MonotonicNanoseconds()) {
            for (int i = 0; i < kSpinsPerClockRead; ++i) {
                CpuRelax();
                if (manual_) {
                    if (Released(State().load(std::memory_order_relaxed), phase)) {
                        (void)State().load(std::memory_order_acquire);  // the set's writes
                        spin_policy_.SpinPaid();
                        return WAIT_OBJECT_0;
                    }
                } else if (Signalled(State().load(std::memory_order_relaxed)) && TakeSignal()) {
                    spin_policy_.SpinPaid();
                    return WAIT_OBJECT_0;
                }
            }
        }
        spin_policy_.SpinWasted();
    }
    const Deadline deadline = Deadline::From(start, milliseconds);
    std::shared_ptr<KernelObject> held;
    if (object != nullptr) {
        held = object->lock();
        if (!held) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    }
    const DWORD result = Sleep(deadline, phase);
    if (result == WAIT_TIMEOUT) spin_policy_.SleptToDeadline();
    return result;
}

// Registers as a sleeper, then sleeps on the word until a grant or the signal is there to
// take (manual-reset: until S or a moved phase shows a set since `phase`), or the deadline
// (none when negative) passes. Every pass reads the word afresh and decides on what it holds,
// whatever it holds: no value steers anything but this decision. A wake-up only makes it look:
// a foreign FUTEX_WAKE, or a spurious one, finds nothing to take and sleeps again.
WIN32_HOT_PATH DWORD EventCore::Sleep(const Deadline& deadline, uint32_t phase) noexcept {
    std::atomic_ref<uint32_t> state = State();
    uint32_t word = state.load(std::memory_order_acquire);
    bool counted = false;     // this wait counts among the word's sleepers
    uint32_t generation = 0;  // the count's generation it counted itself into
    std::atomic_ref<uint32_t> lookout(*Lookout());
    bool looked_out = false;  // this wait was the lookout (once only: then it sleeps in line)
    uint32_t ticket = 0;      // its ticket while it is
    uint32_t last_look = 0;   // the word at the lookout's last look
    bool looked = false;      // ... when it has looked
    bool look_due = false;    // the lookout's sleep ended at its time for a look
    bool relieved = false;    // a newer sleeper took over as the lookout
    bool in_transit = false;  // ... and this wait has not slept in line since
    bool declined = false;    // ... and left a grant it saw for the sleeper it was meant for
    DWORD failure = ERROR_SUCCESS;
    int fruitless = 0;
    for (;;) {
        if (fruitless >= kFruitlessPasses) {
            // The page is being rewritten without end. Our count, if any, stays: too high,
            // it costs setters a system call, never a lost wake-up.
            if (failure != ERROR_SUCCESS) return Fail(failure, WAIT_FAILED);
            if (deadline.Passed()) return WAIT_TIMEOUT;
            Pause(kPauseNanoseconds, deadline);
            word = state.load(std::memory_order_acquire);
        }
        // A set that found nobody asleep cleared the count, ours with it.
        if (counted && (Generation(word) != generation || Sleepers(word) == 0)) counted = false;
        // This wait's count taken out of `word`, when it counts (and the count is not "many").
        const uint32_t left = counted && !Saturated(word) ? word + kSleeper : word;
        bool take_grant = !manual_ && Grants(word) != 0;
        if (look_due) {
            // A grant seen at a look may be on its way to the sleeper a set woke: the lookout
            // takes it only when it is still there, untouched, at the next look.
            look_due = false;
            if (take_grant && !(looked && word == last_look) &&
                lookout.load(std::memory_order_relaxed) == ticket) {
                take_grant = false;
            }
            looked = true;
            last_look = word;
        }
        // A lookout just relieved is on its way into line: a grant it sees now is the oldest
        // sleeper's, woken for it. It leaves it, and its first sleep in line is short.
        if (looked_out && !relieved && lookout.load(std::memory_order_relaxed) != ticket) {
            relieved = true;
            in_transit = true;
        }
        if (in_transit && take_grant) {
            take_grant = false;
            declined = true;
        }
        uint32_t next;
        DWORD result;
        if (take_grant) {
            // A grant whose sleeper died awake, or slept on when a newcomer took the signal
            // first, waits here for the next waiter that looks.
            next = left - kGrant;
            result = WAIT_OBJECT_0;
        } else if (manual_ ? Released(word, phase) : Signalled(word)) {
            next = manual_ ? left : left & ~kSignalled;
            result = WAIT_OBJECT_0;
        } else if (failure != ERROR_SUCCESS || deadline.Passed()) {
            next = left;
            result = failure != ERROR_SUCCESS ? WAIT_FAILED : WAIT_TIMEOUT;
        } else if (!counted && !Saturated(word)) {
            // Count in, so that setters call the kernel. The count that reaches its maximum
            // stays there ("many": sleepers past it go uncounted) until a set clears it.
            if (state.compare_exchange_strong(word, (word - kSleeper) & ~kUnused,
                                              std::memory_order_relaxed,
                                              std::memory_order_acquire)) {
                counted = true;
                word = (word - kSleeper) & ~kUnused;
                generation = Generation(word);
            } else {
                ++fruitless;
            }
            continue;
        } else {
            // The newest auto-reset sleeper of several is the lookout; it relieves the one
            // before, which sleeps in line from then on. A lone sleeper is the oldest in line
            // and needs none for itself.
            if (!manual_ && !looked_out && Sleepers(word) > (counted ? 1u : 0u)) {
                looked_out = true;
                ticket = lookout.fetch_add(1, std::memory_order_relaxed) + 1;
                FutexWakeOp(Lookout(), 1, kNoChange);
            }
            const bool as_lookout = looked_out && lookout.load(std::memory_order_relaxed) == ticket;
            if (!as_lookout && !in_transit && !manual_ && Grants(word) != 0) continue;
            // A sleep that may have to look ends at the look, or at the deadline if sooner.
            const bool short_sleep = as_lookout || declined;
            const Deadline look = short_sleep && deadline.Left() > kLookNanoseconds
                                      ? Deadline::After(kLookMilliseconds)
                                      : deadline;
            if (!as_lookout) in_transit = declined = false;
            DWORD error = ERROR_SUCCESS;
            switch (FutexWaitUntil(as_lookout ? Lookout() : word_, as_lookout ? ticket : word, look,
                                   &error)) {
                case FutexResult::kWoken:
                case FutexResult::kInterrupted:
                    fruitless = 0;
                    break;
                case FutexResult::kTimedOut:
                    look_due = as_lookout;
                    fruitless = 0;
                    break;
                case FutexResult::kChanged:
                    // The lookout's word moved: a newer sleeper relieved it.
                    if (!as_lookout) ++fruitless;
                    break;
                case FutexResult::kFailed:
                    failure = error;
                    break;
            }
            word = state.load(std::memory_order_acquire);
            continue;
        }
        if (next == word ||
            state.compare_exchange_strong(word, next & ~kUnused, std::memory_order_acquire,
                                          std::memory_order_acquire)) {
            return result == WAIT_FAILED ? Fail(failure, WAIT_FAILED) : result;
        }
        ++fruitless;
    }
}

}  // namespace win32::posix
