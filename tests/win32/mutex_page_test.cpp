// SPDX-License-Identifier: MIT
// Mutexes whose shared page another process rewrites: chosen values in the lock and held
// words under a waiter, and random bytes over the whole page while other processes use the
// mutex. Whatever the page holds, nobody crashes, aborts or spins, and time-outs hold; the
// answers may be wrong.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_kind.h"
#include "tests/win32/test_support.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using namespace std::chrono_literals;

// Where a mutex's words are in its page: the lock word, then the held word.
constexpr size_t kLockOffset = 64;
constexpr size_t kHeldOffset = 68;
constexpr size_t kPage = 4096;

// How late a timed wait may return, on a loaded machine.
const auto kLateness = std::chrono::milliseconds(share_test::Scaled(250, 2000));

class MutexPageTest : public StoreTest {
  protected:
    // The header page of the store's one object, mapped shared and writable.
    uint8_t* MapTheObject() {
        const std::vector<std::string> files = StoreFiles();
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) return nullptr;
        const int fd = ::open(Path(files[0]).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return nullptr;
        void* page = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (page == MAP_FAILED) return nullptr;
        mapped_.push_back(page);
        return static_cast<uint8_t*>(page);
    }

    void TearDown() override {
        for (void* page : mapped_) ::munmap(page, kPage);
        StoreTest::TearDown();
    }

    static std::atomic_ref<uint32_t> Word(uint8_t* page, size_t offset) {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(page + offset));
    }

  private:
    std::vector<void*> mapped_;
};

// What a child's wait came to, as its exit status.
enum Outcome : int {
    kObject = 0,
    kAbandoned = 1,
    kTimedOut = 2,
    kFailed = 3,
    kLate = 4,      // a timed wait returned well after its time-out
    kUnusable = 5,  // the mutex, once taken, did not behave afterwards
    kNoHandle = 6,
};

int OutcomeOf(DWORD result) {
    switch (result) {
        case WAIT_OBJECT_0:
            return kObject;
        case WAIT_ABANDONED:
            return kAbandoned;
        case WAIT_TIMEOUT:
            return kTimedOut;
        default:
            return kFailed;
    }
}

// Waits for the mutex `name` for `milliseconds`; when it gets it, checks that it then nests
// and releases as a mutex should.
int WaitAndCheck(const char* name, DWORD milliseconds) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (mutex == nullptr) return kNoHandle;
    const auto start = std::chrono::steady_clock::now();
    const DWORD result = WaitForSingleObject(mutex, milliseconds);
    const auto took = std::chrono::steady_clock::now() - start;
    if (milliseconds != INFINITE && took > std::chrono::milliseconds(milliseconds) + kLateness) {
        return kLate;
    }
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return kUnusable;
        if (!ReleaseMutex(mutex) || !ReleaseMutex(mutex) || ReleaseMutex(mutex)) return kUnusable;
    }
    return OutcomeOf(result);
}

// What the lock word is set to.
enum class LockValue { kLiteral, kWaitersOwnId, kLivePeer, kDeadThread, kKernelThread };

struct WordsCase {
    const char* label;
    LockValue lock;
    uint32_t literal;  // for kLiteral
    uint32_t held;
    int infinite;  // the outcome of a wait with INFINITE
    int timed;     // and of one with a time-out
};

const WordsCase kWordsCases[] = {
    // The kernel takes a word that names nobody, whatever its flags.
    {"WaitersBitAlone", LockValue::kLiteral, 0x80000000u, 0, kObject, kObject},
    {"OwnerDiedBitAlone", LockValue::kLiteral, 0x40000000u, 0, kObject, kObject},
    // A word that names no live thread, or this one: taken over, abandoned.
    {"AllOnes", LockValue::kLiteral, 0xFFFFFFFFu, 0xFFFFFFFFu, kAbandoned, kAbandoned},
    {"TheWaitersOwnId", LockValue::kWaitersOwnId, 0, 0, kAbandoned, kAbandoned},
    {"ADeadThread", LockValue::kDeadThread, 0, 0, kAbandoned, kAbandoned},
    {"AKernelThread", LockValue::kKernelThread, 0, 0, kAbandoned, kAbandoned},
    // A free word with the held word set: a spurious abandonment.
    {"HeldWithoutOwner", LockValue::kLiteral, 0, 0x12345678u, kAbandoned, kAbandoned},
    // A live thread of another process: a timed wait times out; an endless one gets the
    // mutex when that thread ends.
    {"ALiveThreadOfAnotherProcess", LockValue::kLivePeer, 0, 0, kObject, kTimedOut},
};

class MutexWordsTest : public MutexPageTest, public ::testing::WithParamInterface<WordsCase> {};

bool IsKernelThread(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "kthreadd";
}

TEST_P(MutexWordsTest, RewrittenWordsUnderAWaiterGiveAnAnswerInTime) {
    const WordsCase& c = GetParam();
    if (c.lock == LockValue::kKernelThread && !IsKernelThread(2)) {
        GTEST_SKIP() << "no kernel thread 2 in this PID namespace";
    }
    for (const DWORD milliseconds : {DWORD{300}, INFINITE}) {
        SCOPED_TRACE(milliseconds == INFINITE ? "INFINITE" : "300 ms");
        HANDLE mutex = CreateMutexA(nullptr, FALSE, "Rewritten");
        ASSERT_NE(mutex, nullptr);
        uint8_t* page = MapTheObject();
        ASSERT_NE(page, nullptr);

        pid_t peer = 0;
        uint32_t lock = c.literal;
        if (c.lock == LockValue::kLivePeer) {
            peer = Spawn([]() -> int { LingerUntilKilled(); });
            lock = static_cast<uint32_t>(peer);
        } else if (c.lock == LockValue::kDeadThread) {
            const pid_t dead = Spawn([] { return 0; });
            WaitChild(dead);
            lock = static_cast<uint32_t>(dead);
        } else if (c.lock == LockValue::kKernelThread) {
            lock = 2;
        }
        Word(page, kHeldOffset).store(c.held);
        Signal rewritten;
        const pid_t waiter = Spawn([&] {
            if (c.lock == LockValue::kWaitersOwnId) {
                Word(page, kLockOffset).store(static_cast<uint32_t>(::gettid()));
            } else {
                Word(page, kLockOffset).store(lock);
            }
            rewritten.Notify();
            return WaitAndCheck("Rewritten", milliseconds);
        });
        ASSERT_EQ(rewritten.Await(), 'k');
        if (peer != 0 && milliseconds == INFINITE) {
            EXPECT_TRUE(AwaitAsleep({waiter}));
            ::kill(peer, SIGKILL);
        }
        const int expected = milliseconds == INFINITE ? c.infinite : c.timed;
        EXPECT_EQ(WaitChild(waiter, 30s), expected);
        if (peer != 0) {
            ::kill(peer, SIGKILL);
            WaitChild(peer);
        }
        CloseHandle(mutex);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MutexWordsTest, ::testing::ValuesIn(kWordsCases),
                         [](const ::testing::TestParamInfo<WordsCase>& param) {
                             return std::string(param.param.label);
                         });

// The lock word rewritten while the owner holds the mutex and others sleep on it: the timed
// sleeper times out in time, and the owner's release still reaches the endless one.
TEST_F(MutexPageTest, WordRewrittenUnderSleepersStillHandsOver) {
    for (const uint32_t garbage : {0u, 0xFFFFFFFFu, 0x80000000u, 0x12345u}) {
        SCOPED_TRACE(garbage);
        HANDLE mutex = CreateMutexA(nullptr, TRUE, "Slept");
        ASSERT_NE(mutex, nullptr);
        uint8_t* page = MapTheObject();
        ASSERT_NE(page, nullptr);
        const pid_t endless = Spawn([] { return WaitAndCheck("Slept", INFINITE); });
        const pid_t timed = Spawn([] { return WaitAndCheck("Slept", 500); });
        ASSERT_TRUE(AwaitAsleep({endless, timed}));
        Word(page, kLockOffset).store(garbage);
        EXPECT_EQ(WaitChild(timed, 30s), kTimedOut);
        EXPECT_TRUE(ReleaseMutex(mutex));
        const int outcome = WaitChild(endless, 30s);
        EXPECT_TRUE(outcome == kObject || outcome == kAbandoned) << outcome;
        CloseHandle(mutex);
    }
}

// CPU time (user and system) of the calling process's children that ended, in seconds.
double ChildrenCpuSeconds() {
    struct rusage usage;
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What a mutex user in a child reports to the parent.
struct UserReport {
    std::atomic<bool> ready;
    std::atomic<int> waits;
    std::atomic<int> late;
    std::atomic<int64_t> worst_late_us;
};

// Random bytes over the whole header page for several seconds, while users in other
// processes take and release the mutex through timed and endless waits, and a sleeper waits
// for it with long time-outs. Nobody dies, timed waits end in time, the sleeper costs no CPU.
TEST_F(MutexPageTest, RandomBytesOverThePageHurtNobody) {
    constexpr int kUsers = 3;
    const auto scribble_for = std::chrono::seconds(share_test::Scaled(4, 3));
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Scribbled");
    ASSERT_NE(mutex, nullptr);
    uint8_t* page = MapTheObject();
    ASSERT_NE(page, nullptr);
    void* shared = ::mmap(nullptr, sizeof(UserReport) * (kUsers + 1) + 64, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* reports = new (shared) UserReport[kUsers + 1]{};
    auto* stop = new (static_cast<char*>(shared) + sizeof(UserReport) * (kUsers + 1))
        std::atomic<bool>{false};

    // Takes and releases the mutex until told to stop, with waits of `milliseconds`.
    auto user = [&](int index, DWORD milliseconds, bool hold_long) {
        return [=]() -> int {
            HANDLE theirs = OpenMutexA(SYNCHRONIZE, FALSE, "Scribbled");
            if (theirs == nullptr) return kNoHandle;
            UserReport& report = reports[index];
            report.ready = true;
            while (!stop->load()) {
                const auto start = std::chrono::steady_clock::now();
                const DWORD result = WaitForSingleObject(theirs, milliseconds);
                const auto took = std::chrono::steady_clock::now() - start;
                report.waits.fetch_add(1);
                if (milliseconds != INFINITE) {
                    const int64_t late_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                                took - std::chrono::milliseconds(milliseconds))
                                                .count();
                    if (late_us > report.worst_late_us.load()) report.worst_late_us = late_us;
                    if (took > std::chrono::milliseconds(milliseconds) + kLateness) {
                        report.late.fetch_add(1);
                    }
                }
                if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
                    std::this_thread::sleep_for(hold_long ? 5ms : 50us);
                    ReleaseMutex(theirs);
                } else if (milliseconds == 0) {
                    std::this_thread::sleep_for(100us);  // a poll: the user's own pause
                }
            }
            return 0;
        };
    };
    std::vector<pid_t> users;
    users.push_back(Spawn(user(0, INFINITE, false)));
    users.push_back(Spawn(user(1, 20, false)));
    users.push_back(Spawn(user(2, 0, false)));
    // The sleeper: long waits, each ended by the owner's release or its time-out.
    const pid_t sleeper = Spawn(user(3, 200, true));

    for (int i = 0; i < kUsers + 1; ++i) {
        while (!reports[i].ready.load()) std::this_thread::sleep_for(1ms);
    }
    const double cpu_before = ChildrenCpuSeconds();
    std::mt19937 random(12345);
    const auto end = std::chrono::steady_clock::now() + scribble_for;
    uint64_t writes = 0;
    while (std::chrono::steady_clock::now() < end) {
        const size_t length = 1 + random() % 4;
        const size_t offset = random() % (kPage - length);
        for (size_t i = 0; i < length; ++i) {
            std::atomic_ref<uint8_t>(page[offset + i]).store(static_cast<uint8_t>(random()));
        }
        // The words themselves more often than the rest.
        if (++writes % 4 == 0) {
            Word(page, writes % 8 == 0 ? kLockOffset : kHeldOffset)
                .store(static_cast<uint32_t>(random()));
        }
        if (writes % 64 == 0) std::this_thread::sleep_for(10us);
    }
    // The page as a mutex again, free: the users finish.
    Word(page, kLockOffset).store(0);
    Word(page, kHeldOffset).store(0);
    stop->store(true);
    for (const pid_t child : users) EXPECT_EQ(WaitChild(child, 60s), 0) << "a user died or hung";
    const double users_cpu = ChildrenCpuSeconds() - cpu_before;
    EXPECT_EQ(WaitChild(sleeper, 60s), 0) << "the sleeper died or hung";
    const double sleeper_cpu = ChildrenCpuSeconds() - cpu_before - users_cpu;
    for (int i = 0; i < kUsers + 1; ++i) {
        SCOPED_TRACE("user " + std::to_string(i));
        EXPECT_GT(reports[i].waits.load(), 0);
        EXPECT_EQ(reports[i].late.load(), 0)
            << "worst lateness " << reports[i].worst_late_us.load() << " us";
    }
    // The users take and release all the time, with system calls and short sleeps between;
    // the sleeper mostly sleeps. A waiter that spun would use a whole CPU.
    const double wall = std::chrono::duration<double>(scribble_for).count();
    int64_t worst_late_us = 0;
    for (int i = 0; i < kUsers + 1; ++i) {
        worst_late_us = std::max(worst_late_us, reports[i].worst_late_us.load());
    }
    RecordProperty("worst_lateness_us", std::to_string(worst_late_us));
    RecordProperty("users_cpu_per_second", std::to_string(users_cpu / wall));
    RecordProperty("sleeper_cpu_per_second", std::to_string(sleeper_cpu / wall));
    EXPECT_LT(users_cpu, wall * kUsers * 0.5) << "the mutex's users spun";
    EXPECT_LT(sleeper_cpu, wall * 0.25) << "the sleeper spun";
    ::munmap(shared, sizeof(UserReport) * (kUsers + 1) + 64);
    CloseHandle(mutex);
}

}  // namespace
}  // namespace win32::testing
