// SPDX-License-Identifier: MIT
// Events. The state lives in the object's header page, mapped shared by every handle in every
// process (and once per process: object_registry.h).
//
// A waiter first tries to take the signal, then spins for a moment, then sleeps in a waiter
// slot of its own: one of kSlots in the page, each with a futex word `state` and a robust
// lock `alive` that the waiter holds for as long as it uses the slot. A bit per slot in the
// word `waiting` says which slots are in use, so SetEvent with nobody asleep reads one word
// and makes no system call.
//
// Auto-reset: SetEvent hands the signal over. With a sleeper it moves one slot from kWaiting
// to kGranted (the event stays unsignalled) and wakes that slot's word; with none it sets
// `signalled`. The grant belongs to the waiter from then on, whatever ResetEvent or a time-out
// does: a waiter that finds its slot granted when it leaves returns WAIT_OBJECT_0. A waiter
// that finds the event set just after it registered leaves its slot before it takes the
// signal, so it never holds a grant and the signal at once. Registration and setting are
// a Dekker pair (all seq_cst): a waiter sets its bit, then looks at `signalled`; a setter that
// found no sleeper sets `signalled`, then looks at `waiting` again, and takes the signal back
// to grant it when a sleeper came meanwhile. So no signal is lost or counted twice.
//
// Manual-reset: SetEvent bumps `epoch` and wakes every sleeper on that word. A waiter is
// released when it sees the event set or `epoch` moved since its wait began, so a ResetEvent
// right after SetEvent takes nothing back from the waiters that were asleep.
//
// Waiters that die: the kernel marks the `alive` lock of a thread that ends holding it, and
// any trylock of it then answers EOWNERDEAD: that is how a dead waiter's slot is found and
// cleaned. A setter checks the waiter it grants to (a dead sleeper costs one look, once) and
// gives its signal to the next one. A grant can still go to a waiter that dies after that
// check and before it wakes; nothing wakes anybody when that happens, so an auto-reset
// sleeper that shares the event with other waiters looks at their locks every
// kDeathCheckMilliseconds, and any new wait looks too while slots are in use. The waiter that
// finds such a grant takes it for itself rather than passing it on, so its own death right
// then cannot lose it: it dies released, as any waiter may.
// The price is a periodic wake-up only for sleepers that have company on one auto-reset
// event. (futex_waitv over every other slot's lock would avoid even that, but only on Linux
// 5.16 and later, and at the cost of a wait on up to kSlots words each time.)
//
// Setters that die: a setter killed between its grant (or its move of `epoch`) and its
// wake-up leaves a sleeper asleep with a signal that is its own. The next wait or SetEvent on
// the event, in any process, wakes it: a wait that looks at the slots wakes a granted sleeper
// once more, which is free to a sleeper awake, and a wait or a set that finds a manual-reset
// event set with sleepers still there wakes them all again. Nothing wakes it when nobody else
// comes: a periodic look of its own would cost every sleep a timer (measured: 5-20% on a
// round trip between two processes on one processor).
//
// Slots kept between waits: a thread that slept in one of the first kKeptSlots slots keeps
// the slot's lock when its wait ends (the slot vacated, its bit clear), and its next wait on
// the event goes straight to that slot: each sleep is spared a lock and an unlock (measured:
// 3-5% of a round trip between two processes on one processor). Setters look only at the
// bits, so a kept slot takes no signal; other waiters pass by a lock that a live thread
// holds; the lock of a keeper that died is marked by the kernel, and the next claim cleans
// it. The thread gives the slot back when the event leaves its record of events
// (RememberedEvent: another event takes the place, or the thread ends). Only the first
// kKeptSlots are kept, so keepers leave the others to waiters that come and go.
//
// More than kSlots sleepers at once (kept slots count, asleep or not): the others poll (a
// short sleep, then a new try for the signal and for a slot) until a slot is free.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

// The C library's restartable-sequence area (glibc 2.35 and later) and a way to read the
// thread pointer it is relative to.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35)) && \
    defined(__x86_64__) && __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#define WIN32_HAS_RSEQ_AREA 1
#else
#define WIN32_HAS_RSEQ_AREA 0
#endif

#include "win32/posix/errors.h"
#include "win32/posix/handle_table.h"
#include "win32/posix/hot_path.h"
#include "win32/posix/object_registry.h"
#include "win32/posix/object_store.h"
#include "win32/posix/robust_lock.h"
#include "win32/posix/syscalls.h"
#include "win32/posix/wait.h"

namespace win32::posix {
namespace {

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

// See the top of the file.
constexpr int kSlots = 32;
static_assert(kSlots == 32, "one bit of the word `waiting` per slot");
constexpr int64_t kDeathCheckMilliseconds = 20;
constexpr int64_t kOverflowPollMilliseconds = 1;
constexpr int kKeptSlots = 8;
static_assert(kKeptSlots < kSlots);

// Slot states.
constexpr uint32_t kFree = 0;
constexpr uint32_t kWaiting = 1;
constexpr uint32_t kGranted = 2;
constexpr uint32_t kLeaving = 3;

// The words at kEventStateOffset. `signalled` comes first: the store writes the initial state
// there.
struct EventWords {
    uint32_t signalled;   // 0 or 1
    uint32_t waiting;     // bit i: slot i is in use
    uint32_t epoch;       // manual-reset: sets that released the sleepers of their moment
    uint32_t next_grant;  // auto-reset: the slot a setter tries first, for fairness
    uint32_t setter_cpu;  // the processor the last SetEvent ran on, plus one; 0 unknown
};

struct alignas(64) WaiterSlot {
    uint32_t state;
    pthread_mutex_t alive;
};

// The slot a thread keeps between its waits on one event, its lock held: the slot's index
// plus one (0: none), and the ForkGeneration() of the process that took the lock (a fork()
// child's copy of the record holds nothing).
struct KeptSlot {
    uint32_t index_plus_one;
    uint32_t generation;
};

// The slots follow the longest name the header page can hold, cache line aligned.
constexpr size_t kSlotsOffset = 1216;
static_assert(kEventStateOffset + sizeof(EventWords) <= kNameOffset);
static_assert(kSlotsOffset >= kNameOffset + 2 * sizeof(uint32_t) + 1024 && kSlotsOffset % 64 == 0);
static_assert(kSlotsOffset + kSlots * sizeof(WaiterSlot) <= 4096);

#if WIN32_HAS_RSEQ_AREA
inline const char* ThreadPointer() {
    const char* tp;
    asm("mov %%fs:0, %0" : "=r"(tp));  // the thread control block points at itself
    return tp;
}
#endif

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Spinning only helps when the setter can run at the same time as the waiter, which a
// machine with one processor never allows. (Our own affinity says nothing about the peer's:
// two processes pinned to two different processors are the best case for spinning; two that
// share one are found out by SpinPolicy, and by the setter's processor, below.)
bool MaySpin() {
    static const bool may_spin = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return may_spin;
}

int64_t MonotonicNanoseconds() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

struct timespec ToTimespec(int64_t nanoseconds) {
    struct timespec t;
    t.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    t.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return t;
}

enum class FutexResult { kWoken, kTimedOut, kFailed };

// Sleeps while *word == expected, until woken or until the CLOCK_MONOTONIC time `deadline`
// (in ns; none when negative). A wake-up may be spurious: the caller looks again. On kFailed,
// *error is the Win32 error.
WIN32_HOT_PATH FutexResult FutexWait(uint32_t* word, uint32_t expected, int64_t deadline,
                                     DWORD* error) {
    struct timespec until;
    if (deadline >= 0) until = ToTimespec(deadline);
    // Not FUTEX_PRIVATE_FLAG: the word is in memory shared between processes.
    const long r = CallFutex(word, FUTEX_WAIT_BITSET, expected, deadline >= 0 ? &until : nullptr,
                             nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r == 0) return FutexResult::kWoken;
    switch (errno) {
        case EINTR:   // a signal handler ran
        case EAGAIN:  // the word had already changed
            return FutexResult::kWoken;
        case ETIMEDOUT:
            return FutexResult::kTimedOut;
        default:
            *error = ErrorFromErrno(errno);
            return FutexResult::kFailed;
    }
}

WIN32_HOT_PATH void FutexWake(uint32_t* word, int count) {
    CallFutex(word, FUTEX_WAKE, static_cast<uint32_t>(count), nullptr, nullptr, 0);
}

DWORD MapEventAccess(DWORD access) {
    if (access & GENERIC_READ) access |= STANDARD_RIGHTS_READ | EVENT_QUERY_STATE;
    if (access & GENERIC_WRITE) access |= STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE;
    if (access & GENERIC_EXECUTE) access |= STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE;
    // The creator of an object with default security is granted everything.
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= EVENT_ALL_ACCESS;
    return access &
           ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

// Whether a waiter on one event (in this process) should spin before it sleeps; see
// kWastedSpinsBeforeBackoff. A heuristic shared by the process's waiters on the event: races
// between them only shift when the next spin happens, so relaxed atomics are enough.
class SpinPolicy {
  public:
    bool ShouldSpin() {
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

    void SpinPaid() {
        wasted_.store(0, std::memory_order_relaxed);
        shift_.store(0, std::memory_order_relaxed);
        skip_.store(0, std::memory_order_relaxed);
    }

    void SpinWasted() {
        const uint32_t wasted = wasted_.load(std::memory_order_relaxed) + 1;
        wasted_.store(wasted, std::memory_order_relaxed);
        if (wasted < kWastedSpinsBeforeBackoff) return;
        uint32_t shift = shift_.load(std::memory_order_relaxed);
        if (shift < kMaxSpinBackoffShift) shift_.store(++shift, std::memory_order_relaxed);
        skip_.store((1u << shift) - 1, std::memory_order_relaxed);
    }

    // A wait slept until its deadline: the peer is slower than a spin by far, so the wait
    // that follows (as often as not a longer one for the same signal) sleeps at once.
    void SleptToDeadline() { slept_to_deadline_.store(true, std::memory_order_relaxed); }

  private:
    std::atomic<bool> slept_to_deadline_{false};
    std::atomic<uint32_t> wasted_{0};  // spins in a row that ended without the signal
    std::atomic<uint32_t> shift_{0};   // the waits skipped before the next spin: 2^shift - 1
    std::atomic<uint32_t> skip_{0};    // waits left to sleep at once before spinning again
};

// Where the C library registered the thread's restartable-sequence area, whose cpu_id the
// kernel keeps up to date: the offset from the thread pointer, the same in every thread; or
// kNoRseqArea. Read once per process.
constexpr ptrdiff_t kNoRseqArea = PTRDIFF_MIN;

ptrdiff_t RseqAreaOffset() {
#if WIN32_HAS_RSEQ_AREA
    if (__rseq_size != 0) return __rseq_offset;
#endif
    return kNoRseqArea;
}

// The processor the calling thread runs on, plus one; 0 when unknown. Read from the thread's
// own area where there is one: sched_getcpu() would be one more page of code to find after
// each switch between processes, and a set or a wait that follows a switch calls this.
WIN32_HOT_PATH uint32_t CurrentCpu(ptrdiff_t rseq_offset) {
#if WIN32_HAS_RSEQ_AREA
    if (rseq_offset != kNoRseqArea) {
        const auto* area = reinterpret_cast<const struct rseq*>(ThreadPointer() + rseq_offset);
        const auto cpu = static_cast<int32_t>(
            std::atomic_ref<const uint32_t>(area->cpu_id).load(std::memory_order_relaxed));
        if (cpu >= 0) return static_cast<uint32_t>(cpu) + 1;
    }
#else
    (void)rseq_offset;
#endif
    const int cpu = ::sched_getcpu();
    return cpu >= 0 ? static_cast<uint32_t>(cpu) + 1 : 0;
}

std::atomic_ref<uint32_t> Word(uint32_t& word) {
    return std::atomic_ref<uint32_t>(word);
}

// An event's state as this process sees it: its mapped page, and how this process waits.
// The event's handles reach it through an EventObject; the threads that used it lately
// through a handle keep it too (RememberedEvent, KeptEventCores), so a handle closed
// meanwhile cannot pull the page away from under them.
class EventCore {
  public:
    EventCore(UniqueMapping page, bool manual)
        : page_(std::move(page)),
          manual_(manual),
          may_spin_(MaySpin()),  // asked once per process, here rather than in a first wait
          rseq_offset_(RseqAreaOffset()),
          words_(
              reinterpret_cast<EventWords*>(static_cast<char*>(page_.Get()) + kEventStateOffset)),
          slots_(reinterpret_cast<WaiterSlot*>(static_cast<char*>(page_.Get()) + kSlotsOffset)) {}

    WIN32_HOT_PATH void Set() {
        // A relaxed store to a line this call writes anyway; it tells waiters on this
        // processor that spinning for us is futile.
        const uint32_t cpu = CurrentCpu(rseq_offset_);
        if (Word(words_->setter_cpu).load(std::memory_order_relaxed) != cpu) {
            Word(words_->setter_cpu).store(cpu, std::memory_order_relaxed);
        }
        if (manual_) {
            SetManual();
        } else {
            Give();
        }
    }

    void Reset() { Word(words_->signalled).store(0, std::memory_order_seq_cst); }

    // Gives up the slot that the calling thread keeps, if it took it in this process, and
    // forgets it.
    void GiveBack(KeptSlot* kept) noexcept {
        if (kept->index_plus_one != 0 && kept->generation == ForkGeneration()) {
            ::pthread_mutex_unlock(&slots_[kept->index_plus_one - 1].alive);
        }
        *kept = KeptSlot{};
    }

    EventCore(const EventCore&) = delete;
    EventCore& operator=(const EventCore&) = delete;

    // Waits for the event. A wait that reached the event through a remembered handle passes
    // the event's object in `object`: a wait that sleeps holds the object, and so its name,
    // as a wait through the handle table does (the table's reference), and fails as on a
    // closed handle when the object is gone by then. `kept` is the calling thread's record of
    // the slot it keeps between waits on this event, or NULL when it keeps none.
    WIN32_HOT_PATH DWORD Wait(DWORD milliseconds, const std::weak_ptr<KernelObject>* object,
                              KeptSlot* kept) {
        const uint32_t epoch = Word(words_->epoch).load(std::memory_order_seq_cst);
        if (TryTake()) {
            if (manual_) WakeLeftBehind();
            return WAIT_OBJECT_0;
        }
        if (Word(words_->waiting).load(std::memory_order_seq_cst) != 0) {
            // A signal may be stuck with a waiter that died: it is this wait's to take.
            if (RecoverDeadWaiters(-1) || TryTake()) return WAIT_OBJECT_0;
        }
        if (milliseconds == 0) return WAIT_TIMEOUT;

        // The clock only when it is needed: after a switch between processes every page
        // touched costs a miss in the translation cache, and the clock's are two.
        const bool spin = may_spin_ && spin_policy_.ShouldSpin() && !SetterSharesOurCpu();
        const int64_t start = spin || milliseconds != INFINITE ? MonotonicNanoseconds() : 0;
        if (spin) {
            for (int64_t now = start; now - start < kSpinNanoseconds;
                 now = MonotonicNanoseconds()) {
                for (int i = 0; i < kSpinsPerClockRead; ++i) {
                    CpuRelax();
                    if (Released(epoch, true)) {
                        spin_policy_.SpinPaid();
                        return WAIT_OBJECT_0;
                    }
                }
            }
            spin_policy_.SpinWasted();
        }
        const int64_t deadline =
            milliseconds == INFINITE ? -1 : start + int64_t{milliseconds} * 1000000;
        std::shared_ptr<KernelObject> held;
        if (object != nullptr) {
            held = object->lock();
            if (!held) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        }
        const DWORD result = Sleep(epoch, deadline, kept);
        if (result == WAIT_TIMEOUT) spin_policy_.SleptToDeadline();
        return result;
    }

  private:
    // ---- Taking the signal without sleeping ----

    // Takes the signal: an auto-reset event is reset by the waiter that takes it.
    WIN32_HOT_PATH bool TryTake() {
        std::atomic_ref<uint32_t> signalled = Word(words_->signalled);
        if (manual_) return signalled.load(std::memory_order_seq_cst) != 0;
        uint32_t expected = 1;
        return signalled.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
    }

    // Whether a wait that began at `epoch` is over, taking the signal if need be. The quick
    // look (for spinning) may miss a change that is a moment old; the other is the second
    // half of the Dekker pair with the setter.
    bool Released(uint32_t epoch, bool quick = false) {
        const auto order = quick ? std::memory_order_relaxed : std::memory_order_seq_cst;
        if (manual_ && Word(words_->epoch).load(order) != epoch) return true;
        if (quick && Word(words_->signalled).load(order) == 0) return false;
        return TryTake();
    }

    bool SetterSharesOurCpu() {
        const uint32_t setter = Word(words_->setter_cpu).load(std::memory_order_relaxed);
        return setter != 0 && setter == CurrentCpu(rseq_offset_);
    }

    // ---- Setting ----

    void SetManual() {
        if (Word(words_->signalled).exchange(1, std::memory_order_seq_cst) != 0) {
            WakeLeftBehind();
            return;
        }
        Word(words_->epoch).fetch_add(1, std::memory_order_seq_cst);
        if (Word(words_->waiting).load(std::memory_order_seq_cst) != 0) {
            FutexWake(&words_->epoch, INT_MAX);
            RecoverDeadWaiters(-1);  // their slots only: a manual release takes nothing
        }
    }

    // A manual-reset event is set and sleepers are still registered: waiters about to see it,
    // or the sleepers of a setter that died before its wake-up. One more costs them nothing.
    void WakeLeftBehind() {
        if (Word(words_->waiting).load(std::memory_order_seq_cst) != 0) {
            FutexWake(&words_->epoch, INT_MAX);
        }
    }

    // Gives one auto-reset signal: to a sleeper, else to the event.
    WIN32_HOT_PATH void Give() {
        for (;;) {
            uint32_t bits = Word(words_->waiting).load(std::memory_order_seq_cst);
            if (bits != 0 && GrantOne(bits)) return;
            if (Word(words_->signalled).exchange(1, std::memory_order_seq_cst) != 0) return;
            // A waiter that registered after our look either sees the signal itself or is
            // seen here.
            bits = Word(words_->waiting).load(std::memory_order_seq_cst);
            if (bits == 0 || !AnyWaiting(bits)) return;
            uint32_t expected = 1;
            if (!Word(words_->signalled)
                     .compare_exchange_strong(expected, 0, std::memory_order_seq_cst)) {
                return;  // somebody took it meanwhile
            }
        }
    }

    bool AnyWaiting(uint32_t bits) {
        for (; bits != 0; bits &= bits - 1) {
            const int i = std::countr_zero(bits);
            if (Word(slots_[i].state).load(std::memory_order_seq_cst) == kWaiting) return true;
        }
        return false;
    }

    // Grants the signal to one live sleeper among `bits`. Returns false when there is none.
    WIN32_HOT_PATH bool GrantOne(uint32_t bits) {
        // The slots in use from `first` on, round the word: only set bits are visited.
        const int first =
            static_cast<int>(Word(words_->next_grant).load(std::memory_order_relaxed) % kSlots);
        for (uint32_t from_first = std::rotr(bits, first); from_first != 0;
             from_first &= from_first - 1) {
            const int i = (first + std::countr_zero(from_first)) % kSlots;
            WaiterSlot& slot = slots_[i];
            uint32_t expected = kWaiting;
            if (!Word(slot.state)
                     .compare_exchange_strong(expected, kGranted, std::memory_order_seq_cst)) {
                // Leaving, or a stale bit; or granted already, and then perhaps by a setter
                // that died before its wake-up: one more costs a waiter awake nothing.
                if (expected == kGranted) FutexWake(&slot.state, 1);
                continue;
            }
            // Is the grantee alive? A dead one's grant comes back, and the next one is tried.
            // The lock's word answers for a live holder without the cost of a trylock.
            if (HolderLooksAlive(&slot.alive)) {
                FutexWake(&slot.state, 1);
            } else {
                const int r = ::pthread_mutex_trylock(&slot.alive);
                if (r == EOWNERDEAD) {
                    CleanDeadSlot(i);
                    ::pthread_mutex_unlock(&slot.alive);
                    continue;
                }
                if (r == 0) {
                    // It woke, took the grant and left already.
                    ::pthread_mutex_unlock(&slot.alive);
                } else {
                    FutexWake(&slot.state, 1);
                }
            }
            Word(words_->next_grant).store(static_cast<uint32_t>(i) + 1, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    // ---- Sleeping ----

    WIN32_HOT_PATH DWORD Sleep(uint32_t epoch, int64_t deadline, KeptSlot* kept) {
        int index = -1;
        if (kept != nullptr && kept->index_plus_one != 0) {
            index = static_cast<int>(kept->index_plus_one) - 1;
            kept->index_plus_one = 0;  // this wait's until it ends
        }
        while (index < 0) {
            bool recovered_grant = false;
            index = Claim(&recovered_grant);
            if (index >= 0 && kept != nullptr && index < kKeptSlots) {
                kept->generation = ForkGeneration();
            }
            if (recovered_grant) {
                // The slot's dead waiter held a grant: this wait takes it.
                Unlock(index, kept);
                return WAIT_OBJECT_0;
            }
            if (index >= 0) break;
            // Every slot is in use: look again in a moment.
            if (Released(epoch)) return WAIT_OBJECT_0;
            const int64_t now = MonotonicNanoseconds();
            if (deadline >= 0 && now >= deadline) return WAIT_TIMEOUT;
            int64_t pause = kOverflowPollMilliseconds * 1000000;
            if (deadline >= 0 && deadline - now < pause) pause = deadline - now;
            const struct timespec interval = ToTimespec(pause);
            ::nanosleep(&interval, nullptr);
        }
        WaiterSlot& slot = slots_[index];
        const uint32_t bit = 1u << index;
        if (RegisterOrRelease(index, epoch, kept)) return WAIT_OBJECT_0;
        uint32_t* word = manual_ ? &words_->epoch : &slot.state;
        const uint32_t expected = manual_ ? epoch : kWaiting;
        for (;;) {
            const bool company =
                !manual_ && (Word(words_->waiting).load(std::memory_order_seq_cst) & ~bit) != 0;
            int64_t until = deadline;
            if (company) {
                const int64_t check = MonotonicNanoseconds() + kDeathCheckMilliseconds * 1000000;
                if (until < 0 || check < until) until = check;
            }
            DWORD error = ERROR_SUCCESS;
            const FutexResult r = FutexWait(word, expected, until, &error);
            if (manual_ ? Released(epoch)
                        : Word(slot.state).load(std::memory_order_seq_cst) == kGranted) {
                Leave(index, kept);
                return WAIT_OBJECT_0;
            }
            if (r == FutexResult::kFailed) {
                if (Leave(index, kept) && !manual_) Give();
                return Fail(error, WAIT_FAILED);
            }
            if (r == FutexResult::kTimedOut) {
                if (deadline >= 0 && MonotonicNanoseconds() >= deadline) {
                    // A grant that came with the deadline is a release all the same.
                    return Leave(index, kept) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
                }
                // A setter that died before its wake-up may have left the signal given
                // (seen above), or set while we slept.
                if (!manual_ && Word(words_->signalled).load(std::memory_order_seq_cst) != 0) {
                    if (Vacate(index) == kGranted || TryTake()) {
                        Unlock(index, kept);
                        return WAIT_OBJECT_0;
                    }
                    if (RegisterOrRelease(index, epoch, kept)) return WAIT_OBJECT_0;
                }
                if (company && RecoverDeadWaiters(index)) {
                    // A dead waiter's grant is ours. Should our own slot have been granted
                    // meanwhile too, that signal goes on to another waiter.
                    if (Leave(index, kept)) Give();
                    return WAIT_OBJECT_0;
                }
            }
        }
    }

    // Registers the claimed slot `index` as asleep, then looks at the event once more (the
    // waiter's half of the Dekker pair with the setter). Returns true, with the slot given up,
    // when the wait is over already. An auto-reset waiter that finds the event set leaves its
    // slot before it takes the signal, so that it never holds a grant and the signal at once:
    // passing one of them on again would leave a moment in which its death loses a signal.
    WIN32_HOT_PATH bool RegisterOrRelease(int index, uint32_t epoch, KeptSlot* kept) {
        WaiterSlot& slot = slots_[index];
        const uint32_t bit = 1u << index;
        for (;;) {
            Word(slot.state).store(kWaiting, std::memory_order_seq_cst);
            Word(words_->waiting).fetch_or(bit, std::memory_order_seq_cst);
            if (manual_) {
                if (!Released(epoch)) return false;
                Leave(index, kept);  // a manual-reset slot is never granted
                return true;
            }
            if (Word(words_->signalled).load(std::memory_order_seq_cst) == 0) return false;
            // From here on no setter grants this slot: either a grant came first, or the
            // signal is the only one there is to take.
            if (Vacate(index) == kGranted || TryTake()) {
                Unlock(index, kept);
                return true;
            }
            // Another waiter took the signal first: register again and sleep after all.
        }
    }

    // Takes a free slot, cleaning it first when its last waiter died (setting
    // *recovered_grant when that waiter held a grant). Returns -1 when all are in use.
    WIN32_HOT_PATH int Claim(bool* recovered_grant) {
        const uint32_t in_use = Word(words_->waiting).load(std::memory_order_relaxed);
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < kSlots; ++i) {
                // First the slots that look free, then the others (a dead waiter's).
                if (((in_use >> i) & 1u) != static_cast<uint32_t>(pass)) continue;
                if (HolderLooksAlive(&slots_[i].alive)) continue;
                const int r = ::pthread_mutex_trylock(&slots_[i].alive);
                if (r == 0) return i;
                if (r == EOWNERDEAD) {
                    *recovered_grant = CleanDeadSlot(i) || *recovered_grant;
                    return i;
                }
            }
        }
        return -1;
    }

    // Marks slot `index` free, its waiting bit cleared; returns the state it had. Its lock is
    // the caller's to give up.
    WIN32_HOT_PATH uint32_t Vacate(int index) {
        WaiterSlot& slot = slots_[index];
        const uint32_t was = Word(slot.state).exchange(kLeaving, std::memory_order_seq_cst);
        Word(words_->waiting).fetch_and(~(1u << index), std::memory_order_seq_cst);
        Word(slot.state).store(kFree, std::memory_order_seq_cst);
        return was;
    }

    // Gives slot `index` up. Returns whether it had been granted the signal.
    WIN32_HOT_PATH bool Leave(int index, KeptSlot* kept) {
        const uint32_t was = Vacate(index);
        Unlock(index, kept);
        return was == kGranted;
    }

    // Gives up the lock of the caller's slot `index`, vacated; or keeps it in *kept for the
    // thread's next wait.
    WIN32_HOT_PATH void Unlock(int index, KeptSlot* kept) {
        if (kept != nullptr && index < kKeptSlots) {
            kept->index_plus_one = static_cast<uint32_t>(index) + 1;
            return;
        }
        ::pthread_mutex_unlock(&slots_[index].alive);
    }

    // Cleans slot `index`, whose waiter died: the caller holds its lock after EOWNERDEAD and
    // keeps it (to use the slot, or to unlock it). Returns whether the dead waiter held a grant.
    bool CleanDeadSlot(int index) {
        const uint32_t was = Vacate(index);
        ::pthread_mutex_consistent(&slots_[index].alive);
        return was == kGranted;
    }

    // Cleans the slots of waiters that died, but `own`. The caller is a waiter: the first grant
    // a dead waiter held is the caller's, and true says so (the scan stops there, leaving any
    // other to the next look). Taken rather than passed on, a grant cannot be lost on the way
    // should the caller die: it dies having been released, as a waiter may.
    bool RecoverDeadWaiters(int own) {
        uint32_t bits = Word(words_->waiting).load(std::memory_order_seq_cst);
        if (own >= 0) bits &= ~(1u << own);
        for (; bits != 0; bits &= bits - 1) {
            const int i = std::countr_zero(bits);
            const int r = HolderLooksAlive(&slots_[i].alive)
                              ? EBUSY
                              : ::pthread_mutex_trylock(&slots_[i].alive);
            if (r == EOWNERDEAD) {
                const bool had_grant = CleanDeadSlot(i);
                ::pthread_mutex_unlock(&slots_[i].alive);
                if (had_grant && !manual_) return true;
            } else if (r == 0) {
                ::pthread_mutex_unlock(&slots_[i].alive);  // left meanwhile
            } else if (Word(slots_[i].state).load(std::memory_order_seq_cst) == kGranted) {
                // Granted, its waiter alive and perhaps still asleep: its setter may have died
                // before the wake-up. One more wake-up costs nothing to a waiter awake.
                FutexWake(&slots_[i].state, 1);
            }
        }
        return false;
    }

    UniqueMapping page_;
    bool manual_;
    bool may_spin_;
    ptrdiff_t rseq_offset_;
    EventWords* words_;
    WaiterSlot* slots_;
    SpinPolicy spin_policy_;
};

// The events a thread used lately, each with the handle it came through: a wait or a set
// through that handle skips the handle table while the handle epoch stays the same (as for
// mutexes: mutex.cpp). Plain data, so that a look costs no check that a constructor ran; the
// cores are kept alive by KeptEventCores, which is touched only when an entry changes. The
// waiter slot the thread keeps on the event goes with the entry: it is given back when the
// entry goes, unless the entry's successor is for the same event.
struct RememberedEvent {
    HANDLE handle;
    uint64_t epoch;
    DWORD access;
    EventCore* core;
    const std::weak_ptr<KernelObject>* object;  // the event's, for a wait that sleeps
    KeptSlot kept;
};
// A client or a server uses two events, one per direction.
constexpr int kRememberedEvents = 4;
constinit thread_local RememberedEvent remembered_events[kRememberedEvents] = {};
constinit thread_local unsigned next_remembered_event = 0;
// Set when the thread's KeptEventCores are gone: a destructor of the thread's own that runs
// later and sets or waits goes through the handle table and remembers nothing.
constinit thread_local bool kept_event_cores_gone = false;

void ForgetRememberedEvents() noexcept {
    for (RememberedEvent& entry : remembered_events) entry = RememberedEvent{};
}

class KeptEventCores {
  public:
    KeptEventCores() = default;
    KeptEventCores(const KeptEventCores&) = delete;
    KeptEventCores& operator=(const KeptEventCores&) = delete;
    // The thread ends: nothing of it may point at the cores any more, nor hold their slots.
    ~KeptEventCores() {
        for (RememberedEvent& entry : remembered_events) {
            if (entry.core != nullptr) entry.core->GiveBack(&entry.kept);
        }
        ForgetRememberedEvents();
        kept_event_cores_gone = true;
    }

    std::shared_ptr<EventCore> cores[kRememberedEvents];
    std::weak_ptr<KernelObject> objects[kRememberedEvents];
};

// The entry of `handle` when the calling thread remembers it with `right`; else NULL.
WIN32_HOT_PATH RememberedEvent* FindRememberedEvent(HANDLE handle, DWORD right) noexcept {
    const uint64_t epoch = HandleEpoch();
    for (RememberedEvent& entry : remembered_events) {
        if (entry.handle == handle && entry.epoch == epoch && entry.core != nullptr) {
            return (entry.access & right) != 0 ? &entry : nullptr;
        }
    }
    return nullptr;
}

// Remembers that the calling thread used the event of `object` and `core` through the handle
// of `via`, and returns the entry (NULL when the thread remembers nothing any more). An entry
// of the same handle or of an earlier epoch goes first, then the oldest.
RememberedEvent* RememberEvent(const HandleUse& via, const std::shared_ptr<EventCore>& core,
                               std::weak_ptr<KernelObject> object) noexcept {
    if (via.handle == nullptr || kept_event_cores_gone) return nullptr;
    int slot = -1;
    for (int i = 0; i < kRememberedEvents && slot < 0; ++i) {
        const RememberedEvent& entry = remembered_events[i];
        if (entry.handle == via.handle || entry.epoch != via.epoch) slot = i;
    }
    if (slot < 0) slot = static_cast<int>(next_remembered_event++ % kRememberedEvents);
    thread_local KeptEventCores kept;
    RememberedEvent& entry = remembered_events[slot];
    KeptSlot kept_slot{};
    if (entry.core == core.get()) {
        kept_slot = entry.kept;
    } else if (entry.core != nullptr) {
        entry.core->GiveBack(&entry.kept);  // before the core may go
    }
    if (kept_slot.index_plus_one != 0 && kept_slot.generation != ForkGeneration()) {
        kept_slot = KeptSlot{};  // a fork() child's copy of its parent's record
    }
    entry = RememberedEvent{};
    kept.cores[slot] = core;
    kept.objects[slot] = std::move(object);
    entry = RememberedEvent{via.handle, via.epoch,           via.access,
                            core.get(), &kept.objects[slot], kept_slot};
    return &entry;
}

class EventObject final : public KernelObject, public std::enable_shared_from_this<EventObject> {
  public:
    EventObject(ObjectFiles files, std::shared_ptr<EventCore> core)
        : KernelObject(ObjectKind::kEvent), files_(std::move(files)), core_(std::move(core)) {}

    // The caller holds the object for the wait (the handle table's reference).
    WIN32_HOT_PATH DWORD Wait(DWORD milliseconds, const HandleUse& via) override {
        RememberedEvent* entry = RememberEvent(via, core_, weak_from_this());
        return core_->Wait(milliseconds, nullptr, entry != nullptr ? &entry->kept : nullptr);
    }

    WIN32_HOT_PATH void Set(const HandleUse& via) {
        RememberEvent(via, core_, weak_from_this());
        core_->Set();
    }

    void Reset() { core_->Reset(); }

  private:
    ObjectFiles files_;  // the name lives as long as a handle does
    std::shared_ptr<EventCore> core_;
};

// Sets up a new event's waiter slots, before the event gets its name.
DWORD PrepareEvent(int fd) {
    DWORD error = ERROR_SUCCESS;
    void* page = MapHeaderPage(fd, &error);
    if (page == nullptr) return error;
    UniqueMapping mapping(page, PageSize());
    auto* slots = reinterpret_cast<WaiterSlot*>(static_cast<char*>(page) + kSlotsOffset);
    for (int i = 0; i < kSlots; ++i) {
        error = InitializeRobustMutex(&slots[i].alive);
        if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
}

// The process's one object for the event whose files these are.
std::shared_ptr<EventObject> SharedEvent(ObjectFiles files, bool named) {
    auto make = [&]() -> std::shared_ptr<void> {
        DWORD error = ERROR_SUCCESS;
        void* page = MapHeaderPage(files.fd.Get(), &error);
        if (page == nullptr) return Fail(error, std::shared_ptr<void>{});
        UniqueMapping mapping(page, PageSize());
        const bool manual = files.header.manual_reset != 0;
        auto core = std::make_shared<EventCore>(std::move(mapping), manual);
        return std::make_shared<EventObject>(std::move(files), std::move(core));
    };
    if (!named) {
        try {
            return std::static_pointer_cast<EventObject>(make());
        } catch (const std::bad_alloc&) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY, std::shared_ptr<EventObject>{});
        }
    }
    FileKey key;
    const DWORD error = FileKeyOf(files.fd.Get(), &key);
    if (error != ERROR_SUCCESS) return Fail(error, std::shared_ptr<EventObject>{});
    std::shared_ptr<void> object = FindOrAddShared(key, Shared::kObject, make);
    // Files not taken by a found object are a second set of one this process holds already.
    if (object) files.Forget();
    return std::static_pointer_cast<EventObject>(object);
}

// The event behind `handle` when the handle holds `right`; else NULL with the last error set.
WIN32_HOT_PATH EventObject* CheckedEvent(const HandleRef& ref, DWORD right) {
    EventObject* event = ObjectOfKind<EventObject>(ref, ObjectKind::kEvent);
    if (event != nullptr && (ref.access & right) == 0) {
        return Fail(ERROR_ACCESS_DENIED, static_cast<EventObject*>(nullptr));
    }
    return event;
}

}  // namespace
}  // namespace win32::posix

using namespace win32::posix;

extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCSTR lpName) {
    (void)lpEventAttributes;  // the default security; handles are never inherited
    ObjectHeader header = NewHeader(ObjectKind::kEvent);
    header.manual_reset = bManualReset ? 1 : 0;
    const uint32_t initial = bInitialState ? 1 : 0;

    ObjectFiles files;
    bool existed = false;
    DWORD error;
    const bool named = lpName != nullptr && lpName[0] != '\0';
    if (!named) {
        error = CreateUnnamedObject(header, initial, &files, PrepareEvent);
    } else {
        ObjectName name;
        error = ParseObjectName(lpName, &name);
        if (error == ERROR_SUCCESS) {
            error = CreateObject(name, header, initial, &files, &existed, PrepareEvent);
        }
    }
    if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    std::shared_ptr<EventObject> event = SharedEvent(std::move(files), named);
    if (!event) return nullptr;
    HANDLE handle = InsertHandle(std::move(event), EVENT_ALL_ACCESS);
    if (handle != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

extern "C" HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    (void)bInheritHandle;  // no handle is inheritable
    ObjectFiles files;
    const DWORD error = OpenObjectByName(lpName, ObjectKind::kEvent, &files);
    if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    std::shared_ptr<EventObject> event = SharedEvent(std::move(files), true);
    if (!event) return nullptr;
    return InsertHandle(std::move(event), MapEventAccess(dwDesiredAccess));
}

namespace win32::posix {

WIN32_HOT_PATH DWORD WaitForRememberedEvent(HANDLE handle, DWORD milliseconds) noexcept {
    RememberedEvent* entry = FindRememberedEvent(handle, SYNCHRONIZE);
    return entry != nullptr ? entry->core->Wait(milliseconds, entry->object, &entry->kept)
                            : kNotRemembered;
}

}  // namespace win32::posix

namespace {

// SetEvent through a handle the thread does not remember: out of line, so that the
// remembered path stays short.
[[gnu::noinline]] BOOL SetThroughTable(HANDLE handle) {
    const uint64_t epoch = HandleEpoch();
    const HandleRef ref = LookupHandle(handle);
    EventObject* event = CheckedEvent(ref, EVENT_MODIFY_STATE);
    if (event == nullptr) return FALSE;
    event->Set(HandleUse{handle, ref.access, epoch});
    return TRUE;
}

}  // namespace

extern "C" WIN32_HOT_PATH BOOL WINAPI SetEvent(HANDLE hEvent) {
    if (RememberedEvent* entry = FindRememberedEvent(hEvent, EVENT_MODIFY_STATE)) {
        entry->core->Set();
        return TRUE;
    }
    return SetThroughTable(hEvent);
}

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) {
    const HandleRef ref = LookupHandle(hEvent);
    EventObject* event = CheckedEvent(ref, EVENT_MODIFY_STATE);
    if (event == nullptr) return FALSE;
    event->Reset();
    return TRUE;
}
