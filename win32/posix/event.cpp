// Events. The state lives in the object's header page, mapped shared by every handle in every
// process: a futex word `signalled` (0 or 1) and a count of the waiters that sleep (or are
// about to) on it, on a cache line of their own.
//
// SetEvent stores 1 and wakes sleepers only when the count says there are any, so setting an
// event nobody waits for makes no system call. A waiter first tries to take the signal, then
// spins for a moment, then counts itself and sleeps on the futex. The setter's store and the
// waiter's count are both sequentially consistent, so either the setter sees the waiter or
// the waiter sees the signal before it sleeps: no wake-up is lost.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "win32/posix/errors.h"
#include "win32/posix/handle_table.h"
#include "win32/posix/object_store.h"
#include "win32/posix/syscalls.h"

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
// share one are found out by SpinPolicy.)
bool MaySpin() {
    static const bool may_spin = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return may_spin;
}

int64_t MonotonicNanoseconds() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Sleeps while *word == expected, until woken or until the CLOCK_MONOTONIC time `deadline`
// (none when null). Returns false when the deadline has passed.
bool FutexWait(uint32_t* word, uint32_t expected, const struct timespec* deadline) {
    // Not FUTEX_PRIVATE_FLAG: the word is in memory shared between processes.
    const long r = ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline, nullptr,
                             FUTEX_BITSET_MATCH_ANY);
    return !(r != 0 && errno == ETIMEDOUT);
}

void FutexWake(uint32_t* word, int count) {
    ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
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

  private:
    std::atomic<uint32_t> wasted_{0};  // spins in a row that ended without the signal
    std::atomic<uint32_t> shift_{0};   // the waits skipped before the next spin: 2^shift - 1
    std::atomic<uint32_t> skip_{0};    // waits left to sleep at once before spinning again
};

class EventObject final : public KernelObject {
  public:
    EventObject(ObjectFiles files, UniqueMapping page)
        : KernelObject(ObjectKind::kEvent),
          files_(std::move(files)),
          page_(std::move(page)),
          manual_(files_.header.manual_reset != 0) {
        auto* words = static_cast<uint32_t*>(page_.Get()) + kEventStateOffset / sizeof(uint32_t);
        signalled_ = words;
        waiters_ = words + 1;
    }

    void Set() {
        std::atomic_ref<uint32_t> signalled(*signalled_);
        if (signalled.exchange(1, std::memory_order_seq_cst) != 0) return;
        if (std::atomic_ref<uint32_t>(*waiters_).load(std::memory_order_seq_cst) != 0) {
            FutexWake(signalled_, manual_ ? INT_MAX : 1);
        }
    }

    void Reset() { std::atomic_ref<uint32_t>(*signalled_).store(0, std::memory_order_seq_cst); }

    DWORD Wait(DWORD milliseconds) override {
        if (TryTake()) return WAIT_OBJECT_0;
        if (milliseconds == 0) return WAIT_TIMEOUT;

        const int64_t start = MonotonicNanoseconds();
        if (MaySpin() && spin_policy_.ShouldSpin()) {
            std::atomic_ref<uint32_t> signalled(*signalled_);
            for (int64_t now = start; now - start < kSpinNanoseconds;
                 now = MonotonicNanoseconds()) {
                for (int i = 0; i < kSpinsPerClockRead; ++i) {
                    CpuRelax();
                    if (signalled.load(std::memory_order_relaxed) != 0 && TryTake()) {
                        spin_policy_.SpinPaid();
                        return WAIT_OBJECT_0;
                    }
                }
            }
            spin_policy_.SpinWasted();
        }

        struct timespec deadline;
        const struct timespec* until = nullptr;
        if (milliseconds != INFINITE) {
            const int64_t end = start + int64_t{milliseconds} * 1000000;
            deadline.tv_sec = static_cast<time_t>(end / 1000000000);
            deadline.tv_nsec = static_cast<long>(end % 1000000000);
            until = &deadline;
        }
        std::atomic_ref<uint32_t> waiters(*waiters_);
        waiters.fetch_add(1, std::memory_order_seq_cst);
        DWORD result = WAIT_TIMEOUT;
        for (;;) {
            if (TryTake()) {
                result = WAIT_OBJECT_0;
                break;
            }
            if (!FutexWait(signalled_, 0, until)) break;
        }
        waiters.fetch_sub(1, std::memory_order_seq_cst);
        return result;
    }

  private:
    // Takes the signal: an auto-reset event is reset by the waiter that takes it.
    bool TryTake() {
        std::atomic_ref<uint32_t> signalled(*signalled_);
        if (manual_) return signalled.load(std::memory_order_seq_cst) != 0;
        uint32_t expected = 1;
        return signalled.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
    }

    ObjectFiles files_;
    UniqueMapping page_;
    bool manual_;
    uint32_t* signalled_;
    uint32_t* waiters_;
    SpinPolicy spin_policy_;
};

// Wraps the files of an event in an object and a handle.
HANDLE MakeEventHandle(ObjectFiles files, DWORD access) {
    const size_t page = PageSize();
    void* addr = Sys().mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, files.fd.Get(), 0);
    if (addr == MAP_FAILED) return Fail(ErrorFromErrno(errno), HANDLE{nullptr});
    UniqueMapping mapping(addr, page);
    std::shared_ptr<EventObject> event;
    try {
        event = std::make_shared<EventObject>(std::move(files), std::move(mapping));
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
    }
    return InsertHandle(std::move(event), access);
}

// The event behind `handle` when the handle holds `right`; else NULL with the last error set.
EventObject* CheckedEvent(const HandleRef& ref, DWORD right) {
    if (!ref.object || ref.object->Kind() != ObjectKind::kEvent) {
        return Fail(ERROR_INVALID_HANDLE, static_cast<EventObject*>(nullptr));
    }
    if ((ref.access & right) == 0) {
        return Fail(ERROR_ACCESS_DENIED, static_cast<EventObject*>(nullptr));
    }
    return static_cast<EventObject*>(ref.object.get());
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
    if (lpName == nullptr || lpName[0] == '\0') {
        error = CreateUnnamedObject(header, initial, &files);
    } else {
        ObjectName name;
        error = ParseObjectName(lpName, &name);
        if (error == ERROR_SUCCESS) error = CreateObject(name, header, initial, &files, &existed);
    }
    if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    HANDLE handle = MakeEventHandle(std::move(files), EVENT_ALL_ACCESS);
    if (handle != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

extern "C" HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    (void)bInheritHandle;  // no handle is inheritable
    ObjectFiles files;
    const DWORD error = OpenObjectByName(lpName, ObjectKind::kEvent, &files);
    if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    return MakeEventHandle(std::move(files), MapEventAccess(dwDesiredAccess));
}

extern "C" BOOL WINAPI SetEvent(HANDLE hEvent) {
    const HandleRef ref = LookupHandle(hEvent);
    EventObject* event = CheckedEvent(ref, EVENT_MODIFY_STATE);
    if (event == nullptr) return FALSE;
    event->Set();
    return TRUE;
}

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) {
    const HandleRef ref = LookupHandle(hEvent);
    EventObject* event = CheckedEvent(ref, EVENT_MODIFY_STATE);
    if (event == nullptr) return FALSE;
    event->Reset();
    return TRUE;
}
