// SPDX-License-Identifier: MIT
// An event's shared state, one futex word in the object's header page, and the algorithm of a
// set, a reset and a wait on it (win32/README.md, "Events", says why it is built this way).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "win32/posix/deadline.h"
#include "win32/posix/handle_table.h"
#include "win32/posix/unique_fd.h"
#include "win32/win32.h"

namespace win32::posix {

// The state word at kEventStateOffset. Every bit pattern is a state the code accepts:
//   bit 0       S  signalled
//   bits 1-14   G  auto-reset: grants, signals a set handed to sleepers and not claimed yet.
//                  Manual-reset: with S below them, the phase: a set makes it odd (S), a reset
//                  of a set event makes it even again, one higher; a wait that sees it move
//                  saw a set
//   bits 15-18  H  the count's generation: a set whose wake-up woke nobody clears the count
//                  (every sleeper counted was dead, or not asleep yet) and steps H, so that a
//                  sleeper that counted itself in learns that its count is gone
//   bits 19-30  the sleeper count Q, stored as kMaxSleepers - Q: a hint, never below the truth
//               while no other process writes the page. Q = kMaxSleepers (a stored 0, as in an
//               all-zero word) means "unknown, many": it stays so until a set clears it, and a
//               set wakes whoever sleeps
//   bit 31      never set by the layer: the kernel's comparison in a set (FUTEX_WAKE_OP) reads
//               it, and stays false while it is clear
namespace event_word {
inline constexpr uint32_t kSignalled = 1;
inline constexpr int kGrantShift = 1;
inline constexpr uint32_t kGrant = 1u << kGrantShift;
inline constexpr uint32_t kMaxGrants = 0x3FFF;
inline constexpr uint32_t kGrantMask = kMaxGrants << kGrantShift;
inline constexpr uint32_t kPhaseMask = kGrantMask | kSignalled;
inline constexpr int kGenerationShift = 15;
inline constexpr uint32_t kGenerationMask = 0xFu << kGenerationShift;
inline constexpr int kSleeperShift = 19;
inline constexpr uint32_t kSleeper = 1u << kSleeperShift;  // one sleeper less in the stored field
inline constexpr uint32_t kSleeperMask = 0xFFFu << kSleeperShift;
// The count's maximum; a build for a test may make it smaller.
#ifndef WIN32_EVENT_MAX_SLEEPERS
#define WIN32_EVENT_MAX_SLEEPERS 0xFFF
#endif
inline constexpr uint32_t kMaxSleepers = WIN32_EVENT_MAX_SLEEPERS;
static_assert(kMaxSleepers >= 1 && kMaxSleepers <= (kSleeperMask >> kSleeperShift));
inline constexpr uint32_t kUnused = 0x80000000u;

inline constexpr uint32_t Grants(uint32_t word) {
    return (word & kGrantMask) >> kGrantShift;
}
inline constexpr uint32_t Generation(uint32_t word) {
    return word & kGenerationMask;
}
// Q; a stored field past the maximum (a foreign write) reads as "unknown, many".
inline constexpr uint32_t Sleepers(uint32_t word) {
    const uint32_t stored = (word & kSleeperMask) >> kSleeperShift;
    return stored > kMaxSleepers ? kMaxSleepers : kMaxSleepers - stored;
}
inline constexpr bool Saturated(uint32_t word) {
    return Sleepers(word) == kMaxSleepers;
}
inline constexpr bool Signalled(uint32_t word) {
    return (word & kSignalled) != 0;
}
// The word of a new event (out of line: a test's build may have another kMaxSleepers).
uint32_t Initial(bool signalled) noexcept;
}  // namespace event_word

// Whether a waiter on one event (in this process) should spin before it sleeps. A heuristic
// shared by the process's waiters on the event: races between them only shift when the next
// spin happens, so relaxed atomics are enough.
class SpinPolicy {
  public:
    bool ShouldSpin() noexcept;
    void SpinPaid() noexcept;
    void SpinWasted() noexcept;
    // A wait slept until its deadline: the peer is slower than a spin by far, so the wait
    // that follows (as often as not a longer one for the same signal) sleeps at once.
    void SleptToDeadline() noexcept { slept_to_deadline_.store(true, std::memory_order_relaxed); }

  private:
    std::atomic<bool> slept_to_deadline_{false};
    std::atomic<uint32_t> wasted_{0};  // spins in a row that ended without the signal
    std::atomic<uint32_t> shift_{0};   // the waits skipped before the next spin: 2^shift - 1
    std::atomic<uint32_t> skip_{0};    // waits left to sleep at once before spinning again
};

// An event's state as this process sees it: its mapped header page, and how this process
// waits. The event's handles reach it through the event's object; the threads that used it
// lately through a handle keep it too (recent_handles.h), so a handle closed meanwhile cannot
// pull the page away from under them.
class EventCore {
  public:
    EventCore(UniqueMapping page, bool manual) noexcept;
    EventCore(const EventCore&) = delete;
    EventCore& operator=(const EventCore&) = delete;

    // SetEvent. False, with the last error set, when the kernel refused the wake-up.
    bool Set() noexcept;

    // ResetEvent: the signal goes; grants already handed to sleepers stay theirs, and a
    // manual-reset wait that the set found waiting is released all the same.
    void Reset() noexcept;

    // Waits for the event. A wait that reached the event through a remembered handle passes
    // the event's object in `object`: a wait that sleeps holds the object, and so its name, as
    // a wait through the handle table does (the table's reference), and fails as on a closed
    // handle when the object is gone by then.
    DWORD Wait(DWORD milliseconds, const std::weak_ptr<KernelObject>* object) noexcept;

  private:
    std::atomic_ref<uint32_t> State() const noexcept { return std::atomic_ref<uint32_t>(*word_); }
    // Auto-reset: the newest sleeper's ticket, the word that sleeper sleeps on (next to the
    // state word and the setter's processor).
    uint32_t* Lookout() const noexcept { return word_ + 2; }
    bool TakeSignal() noexcept;
    bool Released(uint32_t word, uint32_t phase) const noexcept;
    bool ClaimGrant() noexcept;
    bool SetterSharesOurCpu() const noexcept;
    bool SetAuto() noexcept;
    bool SetManual() noexcept;
    DWORD Sleep(const Deadline& deadline, uint32_t phase) noexcept;

    UniqueMapping page_;
    bool manual_;
    bool may_spin_;
    ptrdiff_t rseq_offset_;
    uint32_t* word_;        // the state word
    uint32_t* setter_cpu_;  // the processor of the last set, plus one: a hint for spinning
    SpinPolicy spin_policy_;
};

}  // namespace win32::posix
