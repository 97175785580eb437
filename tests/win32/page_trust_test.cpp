// SPDX-License-Identifier: MIT
// Whatever another process writes over an object's header page, the processes that use the
// object neither die, nor overstay a time-out, nor burn CPU: at worst a call gives a wrong
// result or an error. One row per kind of object a page holds the state of.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/win32/test_support.h"
#include "win32/posix/object_name.h"
#include "win32/posix/object_store.h"
#include "win32/posix/syscalls.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using namespace std::chrono_literals;

// A kind of object and what its users do with it.
struct ScribbledKind {
    const char* label;
    HANDLE (*create)(const char* name);
    HANDLE (*open)(const char* name);
    // Done by a "setter" user now and then (a set, a release...).
    void (*poke)(HANDLE object);
    // Undoes what a wait that returned `result` took, if anything.
    void (*after_wait)(HANDLE object, DWORD result);
    // Brings the object back to a state in which waits wait (the page may have been left
    // saying "signalled").
    void (*quiet)(HANDLE object);
};

void PrintTo(const ScribbledKind& kind, std::ostream* out) {
    *out << kind.label;
}

// Takes the signals the page was left with, up to a bound (a page can hold many grants).
void TakeEverySignal(HANDLE object) {
    for (int i = 0; i < 100000 && WaitForSingleObject(object, 0) == WAIT_OBJECT_0; ++i) {
    }
}

const ScribbledKind kKinds[] = {
    {"AutoResetEvent", [](const char* name) { return CreateEventA(nullptr, FALSE, FALSE, name); },
     [](const char* name) { return OpenEventA(EVENT_ALL_ACCESS, FALSE, name); },
     [](HANDLE object) { SetEvent(object); }, [](HANDLE, DWORD) {}, TakeEverySignal},
    {"ManualResetEvent", [](const char* name) { return CreateEventA(nullptr, TRUE, FALSE, name); },
     [](const char* name) { return OpenEventA(EVENT_ALL_ACCESS, FALSE, name); },
     [](HANDLE object) {
         SetEvent(object);
         ResetEvent(object);
     },
     [](HANDLE, DWORD) {}, [](HANDLE object) { ResetEvent(object); }},
};

// The object file of `name` in the store `store`, mapped shared: its header page.
class MappedHeader {
  public:
    MappedHeader(const std::string& store, const char* name) {
        win32::posix::ObjectName parsed;
        std::string file;
        if (win32::posix::ParseObjectName(name, &parsed) != ERROR_SUCCESS ||
            win32::posix::StoreFileName(parsed, &file) != ERROR_SUCCESS) {
            return;
        }
        const int fd = ::open((store + "/" + file).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (page != MAP_FAILED) page_ = static_cast<unsigned char*>(page);
    }
    ~MappedHeader() {
        if (page_ != nullptr) ::munmap(page_, 4096);
    }
    MappedHeader(const MappedHeader&) = delete;
    MappedHeader& operator=(const MappedHeader&) = delete;

    unsigned char* Get() const { return page_; }

  private:
    unsigned char* page_ = nullptr;
};

// The CPU time, in ns, that every thread of the processes `pids` has used so far.
int64_t ProcessesCpuNanoseconds(const std::vector<pid_t>& pids) {
    int64_t total = 0;
    for (const pid_t pid : pids) {
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream schedstat(task.path() / "schedstat");
            int64_t ns = 0;
            schedstat >> ns;
            total += ns;
        }
    }
    return total;
}

// What the users report, in memory shared with them.
struct Ledger {
    std::atomic<bool> stop_poking;
    std::atomic<bool> stop;
    std::atomic<long> timed_waits;
    std::atomic<long> odd_results;            // none of the results a wait may give
    std::atomic<int64_t> worst_overshoot_ns;  // of a timed wait past its time-out
    std::atomic<int64_t> overshoots_over_20ms;
};

class PageTrustTest : public StoreTest, public ::testing::WithParamInterface<ScribbledKind> {};

TEST_P(PageTrustTest, RandomBytesOverThePageHurtNobody) {
    const ScribbledKind& kind = GetParam();
    HANDLE object = kind.create("Scribbled");
    ASSERT_NE(object, nullptr);
    auto* ledger = static_cast<Ledger*>(
        ::mmap(nullptr, sizeof(Ledger), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(ledger, MAP_FAILED);
    new (ledger) Ledger{};

    auto timed_waiter = [&](unsigned seed) {
        return Spawn([&, seed] {
            HANDLE theirs = kind.open("Scribbled");
            if (theirs == nullptr) return 1;
            std::vector<std::thread> threads;
            for (unsigned t = 0; t < 2; ++t) {
                threads.emplace_back([&, t] {
                    std::mt19937 random(seed * 7 + t);
                    while (!ledger->stop) {
                        const auto timeout = static_cast<DWORD>(1 + random() % 30);
                        const auto start = std::chrono::steady_clock::now();
                        const DWORD r = WaitForSingleObject(theirs, timeout);
                        const auto took = std::chrono::steady_clock::now() - start;
                        kind.after_wait(theirs, r);
                        if (r != WAIT_OBJECT_0 && r != WAIT_TIMEOUT && r != WAIT_ABANDONED &&
                            r != WAIT_FAILED) {
                            ++ledger->odd_results;
                        }
                        const int64_t over =
                            std::chrono::nanoseconds(took).count() - int64_t{timeout} * 1000000;
                        ++ledger->timed_waits;
                        if (over > 20000000) ++ledger->overshoots_over_20ms;
                        int64_t worst = ledger->worst_overshoot_ns.load();
                        while (over > worst &&
                               !ledger->worst_overshoot_ns.compare_exchange_weak(worst, over)) {
                        }
                    }
                });
            }
            for (std::thread& t : threads) t.join();
            return 0;
        });
    };
    auto untimed_waiter = [&] {
        return Spawn([&] {
            HANDLE theirs = kind.open("Scribbled");
            if (theirs == nullptr) return 1;
            std::vector<std::thread> threads;
            for (int t = 0; t < 2; ++t) {
                threads.emplace_back([&] {
                    for (;;) kind.after_wait(theirs, WaitForSingleObject(theirs, INFINITE));
                });
            }
            for (std::thread& t : threads) t.join();
            return 0;
        });
    };
    auto poker = [&] {
        return Spawn([&] {
            HANDLE theirs = kind.open("Scribbled");
            if (theirs == nullptr) return 1;
            while (!ledger->stop_poking) {
                kind.poke(theirs);
                std::this_thread::sleep_for(200us);
            }
            LingerUntilKilled();
        });
    };
    const std::vector<pid_t> waiters = {timed_waiter(1), timed_waiter(2), untimed_waiter()};
    const std::vector<pid_t> pokers = {poker(), poker()};

    MappedHeader page(store_, "Scribbled");
    ASSERT_NE(page.Get(), nullptr);
    std::this_thread::sleep_for(200ms);  // the users at work before the page goes bad
    std::mt19937 random(2026);
    const auto scribble_until = std::chrono::steady_clock::now() + 3s;
    for (long i = 0; std::chrono::steady_clock::now() < scribble_until; ++i) {
        if (i % 4096 == 0) {
            // Now and then the whole page at once.
            for (size_t at = 0; at < 4096; at += 4) {
                const uint32_t value = static_cast<uint32_t>(random());
                std::memcpy(page.Get() + at, &value, sizeof value);
            }
        } else {
            // Mostly small writes, most of them over the object's state.
            const size_t at = random() % 8 != 0 ? 64 + random() % 64 : random() % 4092;
            const uint32_t value = static_cast<uint32_t>(random());
            std::memcpy(page.Get() + at, &value, 1 + random() % 4);
        }
        if (i % 64 == 0) std::this_thread::yield();
    }
    ledger->stop_poking = true;
    for (const pid_t pid : pokers) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "a setter died";
        ::kill(pid, SIGKILL);
        WaitChild(pid);
    }

    // Quiet again: the waiters keep waiting (the timed ones in a loop), at little cost.
    kind.quiet(object);
    std::this_thread::sleep_for(300ms);
    const int64_t cpu_before = ProcessesCpuNanoseconds(waiters);
    std::this_thread::sleep_for(1s);
    const int64_t cpu = ProcessesCpuNanoseconds(waiters) - cpu_before;
    EXPECT_LT(cpu, 100000000) << "the waiters used " << cpu / 1000
                              << " us of CPU in 1 s once the page was left alone";

    for (const pid_t pid : waiters) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "a waiter died";
    }
    ledger->stop = true;
    EXPECT_EQ(WaitChild(waiters[0]), 0);
    EXPECT_EQ(WaitChild(waiters[1]), 0);
    ::kill(waiters[2], SIGKILL);
    WaitChild(waiters[2]);

    RecordProperty("waiters_cpu_us_in_1s_after", static_cast<int>(cpu / 1000));
    RecordProperty("worst_overshoot_us", static_cast<int>(ledger->worst_overshoot_ns / 1000));
    RecordProperty("timed_waits", static_cast<int>(ledger->timed_waits.load()));
    EXPECT_GT(ledger->timed_waits.load(), 100);
    EXPECT_EQ(ledger->odd_results.load(), 0);
    // Generous, for a loaded machine and the sanitizers: the fault this guards against kept a
    // wait seconds past its time-out.
    EXPECT_LT(ledger->worst_overshoot_ns.load(), 250000000)
        << ledger->overshoots_over_20ms.load() << " of " << ledger->timed_waits.load()
        << " timed waits overstayed by more than 20 ms";
    EXPECT_LT(ledger->overshoots_over_20ms.load() * 100, ledger->timed_waits.load())
        << "more than 1% of the timed waits overstayed by more than 20 ms";
    CloseHandle(object);
    ::munmap(ledger, sizeof(Ledger));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PageTrustTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<ScribbledKind>& param) {
                             return std::string(param.param.label);
                         });

using PageWriteTest = StoreTest;

// The state word of an auto-reset event set to 0 under a sleeper: the sleeper burns no CPU, a
// later SetEvent releases an untimed one, and a timed one returns on time.
TEST_F(PageWriteTest, AnEventWordZeroedUnderASleeperCostsNothingAndASetStillReleasesIt) {
    for (const DWORD timeout : {INFINITE, DWORD{500}}) {
        SCOPED_TRACE(timeout == INFINITE ? "an untimed sleeper" : "a 500 ms sleeper");
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Zeroed");
        ASSERT_NE(event, nullptr);
        MappedHeader page(store_, "Zeroed");
        ASSERT_NE(page.Get(), nullptr);
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        DWORD result = 0;
        std::chrono::steady_clock::duration took{};
        std::thread sleeper([&] {
            tid = ThreadId();
            const auto start = std::chrono::steady_clock::now();
            result = WaitForSingleObject(event, timeout);
            took = std::chrono::steady_clock::now() - start;
            done = true;
        });
        while (tid.load() == 0) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(AwaitAsleep({tid.load()}));
        const uint32_t zero = 0;
        std::memcpy(page.Get() + win32::posix::kEventStateOffset, &zero, sizeof zero);

        std::ifstream before_stat("/proc/" + std::to_string(tid.load()) + "/schedstat");
        int64_t cpu_before = 0;
        before_stat >> cpu_before;
        std::this_thread::sleep_for(300ms);
        if (!done) {
            std::ifstream after_stat("/proc/" + std::to_string(tid.load()) + "/schedstat");
            int64_t cpu_after = 0;
            after_stat >> cpu_after;
            EXPECT_LT(cpu_after - cpu_before, 20000000) << "the sleeper spun";
        }
        if (timeout == INFINITE) {
            EXPECT_FALSE(done.load()) << "released by nothing";
            ASSERT_TRUE(SetEvent(event));
            sleeper.join();
            EXPECT_EQ(result, WAIT_OBJECT_0);
        } else {
            sleeper.join();
            EXPECT_EQ(result, WAIT_TIMEOUT);
            EXPECT_GE(took, 500ms);
            EXPECT_LT(took, 750ms) << "the wait overstayed its time-out";
        }
        CloseHandle(event);
    }
}

// What ends a wait on an event: a set that happened while it waited, nothing else. Neither a
// bare FUTEX_WAKE on the state word from another mapping of the page, nor a futex wait that
// returns as if woken (futex(2) allows it), ends a wait as a set would; a set and a reset
// back to back while the waiter is on its way into the kernel do.
enum class Poke { kBareWake, kSpuriousWakeUps, kSetAndResetOnTheWay };

struct PokeRow {
    const char* label;
    bool manual;
    Poke poke;
    DWORD expected;
};

struct FutexHook {
    static inline Poke poke = Poke::kBareWake;
    static inline HANDLE event = nullptr;
    static inline std::atomic<int> waits{0};
    static long Futex(uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                      uint32_t* word2, uint32_t value3) {
        if ((op & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET) {
            const int wait = waits.fetch_add(1);
            if (poke == Poke::kSpuriousWakeUps && wait < 5) return 0;
            if (poke == Poke::kSetAndResetOnTheWay && wait == 0) {
                SetEvent(event);
                ResetEvent(event);
            }
        }
        return win32::posix::DefaultSyscalls().futex(word, op, value, timeout, word2, value3);
    }
};

TEST_F(PageWriteTest, OnlyASetDuringTheWaitEndsIt) {
    const PokeRow rows[] = {
        {"manual-reset, bare wakes", true, Poke::kBareWake, WAIT_TIMEOUT},
        {"auto-reset, bare wakes", false, Poke::kBareWake, WAIT_TIMEOUT},
        {"manual-reset, spurious wake-ups", true, Poke::kSpuriousWakeUps, WAIT_TIMEOUT},
        {"auto-reset, spurious wake-ups", false, Poke::kSpuriousWakeUps, WAIT_TIMEOUT},
        {"manual-reset, set and reset on the way", true, Poke::kSetAndResetOnTheWay, WAIT_OBJECT_0},
    };
    for (const PokeRow& row : rows) {
        SCOPED_TRACE(row.label);
        HANDLE event = CreateEventA(nullptr, row.manual, FALSE, "Poked");
        ASSERT_NE(event, nullptr);
        MappedHeader page(store_, "Poked");
        ASSERT_NE(page.Get(), nullptr);
        auto* word = reinterpret_cast<uint32_t*>(page.Get() + win32::posix::kEventStateOffset);
        FutexHook::poke = row.poke;
        FutexHook::event = event;
        FutexHook::waits = 0;
        const auto real = win32::posix::Sys().futex;
        if (row.poke != Poke::kBareWake) win32::posix::Sys().futex = FutexHook::Futex;
        std::atomic<pid_t> tid{0};
        std::atomic<DWORD> result{WAIT_FAILED};
        std::thread waiter([&] {
            tid = ThreadId();
            result = WaitForSingleObject(event, row.expected == WAIT_OBJECT_0 ? 5000 : 400);
        });
        if (row.poke == Poke::kBareWake) {
            while (tid.load() == 0) std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(AwaitAsleep({tid.load()}));
            for (int i = 0; i < 10; ++i) {
                ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
                std::this_thread::sleep_for(10ms);
            }
        }
        waiter.join();
        win32::posix::Sys().futex = real;
        EXPECT_EQ(result.load(), row.expected);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the event was left set";
        CloseHandle(event);
    }
}

}  // namespace
}  // namespace win32::testing
