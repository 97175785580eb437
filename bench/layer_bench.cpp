// SPDX-License-Identifier: MIT
#include "bench/layer_bench.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/clock.h"
#include "bench/store.h"
#include "channel/share_channel.h"
#include "channel/share_exchange.h"
#include "harness/process.h"
#include "win32/win32.h"

namespace bench {

namespace {

// Measures the Win32 layer in two ways. ChannelPingPong fits the share channel to the Mechanism
// interface: the server end creates the named events and the mapping, the client end opens the
// channel, and texts are copied between the shared view and Message buffers. MeasureLayerCalls()
// times single calls in child processes, which leave their figures in slots of shared memory for
// the parent to collect. Both set up a private object store first, so that the names used here
// resolve there.
constexpr DWORD kFileShareBytes = 4096;

std::string LastError(const char* what) {
    return std::string(what) + " failed, error " + std::to_string(GetLastError());
}

// A message is a text: its bytes up to its NUL, which ends it by byte 79.
std::size_t TextLength(const Message& message) {
    // The cap keeps the scan inside the array when no NUL turns up.
    return strnlen(message.data(), kMessageBytes - 1);
}

// A text read from the view into a message, cut to fit with its NUL.
void CopyText(const char* text, std::size_t length, Message* message) {
    // Leaves room for the NUL written at index length: with 80-byte messages a text of 100 bytes
    // is cut to 79 and its NUL lands in the last byte.
    length = std::min(length, kMessageBytes - 1);
    std::memcpy(message->data(), text, length);
    (*message)[length] = '\0';
}

class ChannelPingPong final : public Mechanism {
  public:
    std::string Name() const override { return "share channel"; }

    bool Prepare(std::string* error) override {
        if (!CreateStore(&store_, error)) {
            return false;
        }
        store_.UseHere();
        return true;
    }
    void Cleanup() override { store_.Remove(); }

    bool ServerInit(std::string* error) override {
        // Both events are auto-reset and start unset: a wait that succeeds consumes the signal, so
        // one SetEvent lets one wait through.
        send_ = CreateEventA(nullptr, FALSE, FALSE, SHARE_EVENT_SEND_NAME);
        recv_ = CreateEventA(nullptr, FALSE, FALSE, SHARE_EVENT_RECV_NAME);
        if (send_ == nullptr || recv_ == nullptr) {
            *error = LastError("CreateEventA");
            return false;
        }
        // INVALID_HANDLE_VALUE asks for plain shared memory with no file behind it; the client
        // finds it by its name.
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      kFileShareBytes, SHARE_FILE_SHARE_NAME);
        if (mapping_ == nullptr) {
            *error = LastError("CreateFileMappingA");
            return false;
        }
        view_ =
            static_cast<char*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (view_ == nullptr) {
            *error = LastError("MapViewOfFile");
            return false;
        }
        // Comes last because it takes the reply event and the mapped view. send_ stays out of it:
        // AwaitRequest() waits on that event itself.
        InitShareServerEnd(&end_, recv_, view_);
        return true;
    }
    bool AwaitRequest(Message* request) override {
        if (WaitForSingleObject(send_, INFINITE) != WAIT_OBJECT_0) {
            return false;
        }
        std::size_t length = 0;
        const char* text = TakeShareRequest(&end_, &length);
        // Copied out at once, so the caller's request no longer depends on the shared view when
        // the reply is written.
        CopyText(text, length, request);
        return true;
    }
    void SendReply(const Message& reply) override {
        AnswerShareRequest(&end_, reply.data(), TextLength(reply));
    }

    bool ClientInit(std::string* error) override {
        DWORD code = 0;
        const int status = OpenShareChannel(&channel_, &code);
        if (status != SHARE_CHANNEL_OK) {
            *error = "OpenShareChannel failed at step " + std::to_string(status) + ", error " +
                     std::to_string(code);
            return false;
        }
        return true;
    }
    bool Exchange(const Message& request, Message* reply) override {
        // The text has to be in place before ExchangeRequest() hands the turn to the server, which
        // reads it as soon as it wakes.
        WriteShareRequest(&channel_, request.data(), TextLength(request));
        if (ExchangeRequest(&channel_, nullptr) != WAIT_OBJECT_0) {
            return false;
        }
        std::size_t length = 0;
        const char* text = ReadShareReply(&channel_, kFileShareBytes, &length);
        CopyText(text, length, reply);
        return true;
    }
    void SendStop(const Message& stop) override {
        WriteShareRequest(&channel_, stop.data(), TextLength(stop));
        // Signals the server without waiting for a reply, unlike Exchange(). The channel is closed
        // right after, so this must be the client's last call.
        SetEvent(channel_.hEventSend);
        CloseShareChannel(&channel_);
    }

  private:
    // The handles, view_ and end_ are filled by ServerInit(), channel_ by ClientInit(); each end
    // works with its own part.
    harness::PrivateStore store_;
    HANDLE send_ = nullptr;
    HANDLE recv_ = nullptr;
    HANDLE mapping_ = nullptr;
    char* view_ = nullptr;
    ShareServerEnd end_{};
    ShareChannel channel_{};
};

// Results of the child that times single calls, in memory shared with it.
struct CallSlot {
    char name[80];
    char note[120];
    char error[120];
    int ok;
    double ns;
};
// TimeCalls() fills at most seven slots and TimeSpinOnOneCpu() one, so two are spare. Raise this
// when adding more than that: Put() drops what does not fit.
constexpr int kCallSlots = 10;

// The time of one call of `f`: the median over batches, so that one batch that the machine
// slowed down (a virtual CPU moved on its host, say) does not make the figure.
template <typename F>
double NsPerCall(int calls, F&& f) {
    constexpr int kBatches = 9;
    // 200000 calls make 9 batches of 22222, which also spreads the cost of the two Ticks()
    // readings thinly. Fewer than 9 calls still give one call per batch.
    const int per_batch = std::max(1, calls / kBatches);
    std::vector<double> batches;
    for (int b = 0; b < kBatches; ++b) {
        const std::uint64_t t0 = Ticks();
        for (int i = 0; i < per_batch; ++i) {
            f();
        }
        batches.push_back(TicksToNs(Ticks() - t0) / per_batch);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

// The median CPU time of `wait` over several tries.
template <typename F>
double MedianCpuNs(F&& wait) {
    std::vector<double> cpu;
    for (int i = 0; i < 25; ++i) {
        const std::uint64_t c0 = ProcessCpuNs();
        wait();
        // Time asleep does not count on this clock, so a 5 ms wait shows just what it burns before
        // and after sleeping.
        cpu.push_back(static_cast<double>(ProcessCpuNs() - c0));
    }
    std::sort(cpu.begin(), cpu.end());
    return cpu[cpu.size() / 2];
}

const timespec kFiveMs{0, 5000000};

// A bare futex sleep of 5 ms that times out: what going to sleep and waking
// costs by itself, without any spin.
double SleepCpuNs() {
    // The word equals the expected value 0, so the kernel really puts the caller to sleep; a
    // mismatch would return at once. No one wakes it, which leaves the timeout to end the wait.
    std::uint32_t word = 0;
    return MedianCpuNs(
        [&] { syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0u, &kFiveMs, nullptr, 0); });
}

void Put(CallSlot* slots, const char* name, double ns, const std::string& note,
         const std::string& error) {
    int n = 0;
    while (n < kCallSlots && slots[n].name[0] != '\0') {
        ++n;
    }
    if (n == kCallSlots) {
        return;
    }
    CallSlot& s = slots[n];
    std::snprintf(s.note, sizeof s.note, "%s", note.c_str());
    std::snprintf(s.error, sizeof s.error, "%s", error.c_str());
    s.ok = error.empty() ? 1 : 0;
    s.ns = ns;
    // Written last because the name marks the slot as taken: a child that dies earlier in Put()
    // leaves a slot the parent still sees as free.
    std::snprintf(s.name, sizeof s.name, "%s", name);
}

const char kWaitNote[] = "CPU time, median of 25: the spin, then the sleep";

// A set and a poll on an event whose one sleeper, another process, was killed in its sleep:
// the dead sleeper's count must not make the sets system calls.
void TimeSetAfterAKilledSleeper(int calls, CallSlot* slots) {
    const char kName[] = "SetEvent + WaitForSingleObject(0), its sleeper killed before";
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "Local\\share-bench-killed");
    if (e == nullptr) {
        Put(slots, kName, 0, "", LastError("CreateEventA"));
        return;
    }
    const pid_t sleeper = harness::Spawn([] {
        HANDLE theirs = OpenEventA(SYNCHRONIZE, FALSE, "Local\\share-bench-killed");
        if (theirs == nullptr) return 1;
        WaitForSingleObject(theirs, 60000);
        return 0;
    });
    bool asleep = false;
    for (int i = 0; i < 5000 && sleeper > 0 && !asleep; ++i) {
        std::ifstream wchan("/proc/" + std::to_string(sleeper) + "/wchan");
        std::string where;
        std::getline(wchan, where);
        asleep = where.find("futex") != std::string::npos;
        if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (sleeper > 0) {
        kill(sleeper, SIGKILL);
        harness::WaitChild(sleeper, std::chrono::seconds(10));
    }
    if (!asleep) {
        Put(slots, kName, 0, "", "the sleeper never fell asleep");
    } else {
        Put(slots, kName,
            NsPerCall(calls,
                      [e] {
                          SetEvent(e);
                          WaitForSingleObject(e, 0);
                      }),
            "as above, after a sleeper's death", "");
    }
    CloseHandle(e);
}

// Runs in a process of its own, already pinned: the layer may read the
// affinity once.
void TimeCalls(CallSlot* slots) {
    constexpr int kCalls = 200000;
    Put(slots, "a system call (getppid)", NsPerCall(kCalls, [] { syscall(SYS_getppid); }),
        "for comparison", "");
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "Local\\share-bench-calls");
    if (e == nullptr) {
        Put(slots, "SetEvent, no waiter", 0, "", LastError("CreateEventA"));
        return;
    }
    SetEvent(e);
    Put(slots, "SetEvent, no waiter (already set)", NsPerCall(kCalls, [e] { SetEvent(e); }), "",
        "");
    Put(slots, "SetEvent, no waiter, + WaitForSingleObject(0)",
        NsPerCall(kCalls,
                  [e] {
                      SetEvent(e);
                      WaitForSingleObject(e, 0);
                  }),
        "set, then consumed", "");
    TimeSetAfterAKilledSleeper(kCalls, slots);
    Put(slots, "WaitForSingleObject(0), not set",
        NsPerCall(kCalls, [e] { WaitForSingleObject(e, 0); }),
        "a poll: should neither spin nor sleep", "");
    HANDLE m = CreateMutexA(nullptr, FALSE, "Local\\share-bench-mutex");
    if (m == nullptr) {
        Put(slots, "WaitForSingleObject + ReleaseMutex, uncontended", 0, "",
            LastError("CreateMutexA"));
    } else {
        Put(slots, "WaitForSingleObject + ReleaseMutex, uncontended",
            NsPerCall(kCalls,
                      [m] {
                          WaitForSingleObject(m, INFINITE);
                          ReleaseMutex(m);
                      }),
            "taken and released: no system call", "");
        CloseHandle(m);
    }
    Put(slots, "a bare futex sleep of 5 ms, timed out", SleepCpuNs(),
        "CPU time, median of 25: sleeping costs this much", "");
    Put(slots, "WaitForSingleObject(5 ms), timed out, 2 CPUs allowed",
        MedianCpuNs([e] { WaitForSingleObject(e, 5); }), kWaitNote, "");
    CloseHandle(e);
}

// Needs a process of its own, pinned to one CPU from the start, to show what the layer does when
// spinning cannot help. The event is not set here, so the waits run into their timeout.
void TimeSpinOnOneCpu(CallSlot* slots) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "Local\\share-bench-calls-1");
    if (e == nullptr) {
        Put(slots, "WaitForSingleObject(5 ms), timed out, 1 CPU allowed", 0, "",
            LastError("CreateEventA"));
        return;
    }
    Put(slots, "WaitForSingleObject(5 ms), timed out, 1 CPU allowed",
        MedianCpuNs([e] { WaitForSingleObject(e, 5); }), kWaitNote, "");
    CloseHandle(e);
}

bool RunChild(const std::vector<int>& cpus, void (*body)(CallSlot*), CallSlot* slots) {
    // Empties the output buffers first, or the child would inherit unwritten text and could print
    // it a second time.
    std::fflush(nullptr);
    const pid_t pid = harness::Spawn([&] {
        // Pinning precedes the first layer call, so an affinity that is read once is the right
        // one.
        PinToCpus(cpus);
        body(slots);
        return 0;
    });
    return pid > 0 && harness::WaitChild(pid, std::chrono::seconds(60)) == 0;
}

}  // namespace

std::unique_ptr<Mechanism> MakeChannelPingPong() {
    return std::make_unique<ChannelPingPong>();
}

std::vector<CallCost> MeasureLayerCalls(int cpu_a, int cpu_b) {
    std::vector<CallCost> costs;
    harness::PrivateStore store;
    std::string error;
    const std::size_t bytes = sizeof(CallSlot) * kCallSlots;
    // MAP_SHARED is what makes the child's writes visible to the parent; a private mapping would
    // leave the slots empty here.
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED || !CreateStore(&store, &error)) {
        CallCost c;
        c.name = "single calls";
        // When mmap fails, the || skips CreateStore() and error is still empty, which tells the
        // two causes apart.
        c.error = error.empty() ? "mmap failed" : error;
        costs.push_back(c);
        if (mem != MAP_FAILED) {
            munmap(mem, bytes);
        }
        return costs;
    }
    store.UseHere();
    auto* slots = static_cast<CallSlot*>(mem);
    std::memset(slots, 0, bytes);
    bool ended = RunChild({cpu_a, cpu_b}, TimeCalls, slots);
    // RunChild() stands left of the && so that the second child runs even if the first failed.
    ended = RunChild({cpu_a}, TimeSpinOnOneCpu, slots) && ended;
    // Slots filled before a child failed are still reported; the failure is then added as a row of
    // its own.
    for (int i = 0; i < kCallSlots && slots[i].name[0] != '\0'; ++i) {
        CallCost c;
        c.name = slots[i].name;
        c.note = slots[i].note;
        c.error = slots[i].error;
        c.ok = slots[i].ok != 0;
        c.ns = slots[i].ns;
        costs.push_back(c);
    }
    if (!ended) {
        CallCost c;
        c.name = "single calls";
        c.error = "the timing process failed";
        costs.push_back(c);
    }
    munmap(mem, bytes);
    return costs;
}

}  // namespace bench
