// SPDX-License-Identifier: MIT
#include "bench/mechanisms.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "bench/clock.h"

namespace bench {

namespace {

// On architectures other than x86 and AArch64 the body is empty, so a spin loop still works there
// but gives the CPU no hint.
void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Non-private futex operations: the words live in memory shared by two
// processes.
void FutexWait(std::uint32_t* word, std::uint32_t expected) {
    // The kernel puts the caller to sleep only if the word still holds expected, checked
    // atomically with queueing it. A post that lands between the caller's load and this call
    // therefore makes it return at once, and no wake-up is lost. The result is ignored because
    // Await loads the word again after any return, be it a wake, a signal or a changed value.
    syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void FutexWake(std::uint32_t* word) {
    // Waking one waiter is enough: when a process posts, only its peer can be asleep on the word.
    // If nobody sleeps the call has no effect and the stored value alone carries the news.
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

std::string Errno(const char* what) {
    // Reads errno as the failing call left it, so call it before any clean-up that may overwrite
    // it.
    return std::string(what) + ": " + std::strerror(errno);
}

// One zeroed page shared by the two processes of a run. Words and data are
// placed at fixed offsets, the data always on lines of its own.
class SharedPage : public Mechanism {
  public:
    static constexpr std::size_t kBytes = 4096;
    // The space below holds the futex word at 0 or the semaphores at 0 and 64, so waiting on those
    // does not touch the message, which fills bytes 256 to 335.
    static constexpr std::size_t kDataOffset = 256;

    bool Prepare(std::string* error) override {
        // MAP_SHARED lets each forked process see the other's writes; a private mapping would be
        // split by copy-on-write. Anonymous memory starts zeroed, which the word protocol relies
        // on for its initial state.
        void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            *error = Errno("mmap");
            return false;
        }
        page_ = static_cast<char*>(p);
        return PreparePage(error);
    }
    void Cleanup() override {
        // The null check makes a repeated call do nothing. CleanupPage must come before munmap
        // because it works on objects that live inside the page.
        if (page_ != nullptr) {
            CleanupPage();
            munmap(page_, kBytes);
            page_ = nullptr;
        }
    }
    bool ServerInit(std::string*) override { return true; }
    bool ClientInit(std::string*) override { return true; }

  protected:
    virtual bool PreparePage(std::string*) { return true; }
    virtual void CleanupPage() {}

    std::uint32_t* Word(std::size_t offset) const {
        return reinterpret_cast<std::uint32_t*>(static_cast<void*>(page_ + offset));
    }
    // Plain copies with no synchronization of their own: a sender posts only after Put, and a
    // receiver calls Get only after its wait has returned.
    void Put(const Message& m) { std::memcpy(page_ + kDataOffset, m.data(), kMessageBytes); }
    void Get(Message* m) const { std::memcpy(m->data(), page_ + kDataOffset, kMessageBytes); }

    char* page_ = nullptr;
};

// One word: 1 when a request is posted, 2 when its reply is.
class WordPingPong final : public SharedPage {
  public:
    explicit WordPingPong(bool spin) : spin_(spin) {}

    std::string Name() const override { return spin_ ? "spin" : "futex"; }

    bool AwaitRequest(Message* request) override {
        Await(kRequested);
        Get(request);
        return true;
    }
    void SendReply(const Message& reply) override {
        Put(reply);
        Post(kReplied);
    }
    bool Exchange(const Message& request, Message* reply) override {
        // The order matters: the release store in Post and the acquire load in Await guarantee
        // that the server's Get sees this whole message. Posting first could hand over a
        // half-written one.
        Put(request);
        Post(kRequested);
        Await(kReplied);
        Get(reply);
        return true;
    }
    void SendStop(const Message& stop) override {
        Put(stop);
        // Nothing is awaited here, since the server leaves its loop on a stop request without
        // replying.
        Post(kRequested);
    }

  private:
    // A run takes the word through 0, 1, 2, 1, 2 and so on, ending with a 1 for the stop request.
    // Zero, the fresh page's value, matches neither constant, so a server that arrives first
    // waits.
    static constexpr std::uint32_t kRequested = 1;
    static constexpr std::uint32_t kReplied = 2;

    void Post(std::uint32_t value) {
        // The store has to precede the wake; a waiter woken earlier would find the old value and
        // go back to sleep.
        std::atomic_ref<std::uint32_t>(*Word(0)).store(value, std::memory_order_release);
        if (!spin_) {
            FutexWake(Word(0));
        }
    }
    void Await(std::uint32_t value) {
        std::atomic_ref<std::uint32_t> word(*Word(0));
        for (;;) {
            const std::uint32_t now = word.load(std::memory_order_acquire);
            if (now == value) {
                return;
            }
            if (spin_) {
                CpuRelax();
            } else {
                // Passes the value just loaded, not the one wanted, so the kernel sleeps only
                // while nothing has changed since that load.
                FutexWait(Word(0), now);
            }
        }
    }

    bool spin_;
};

// One semaphore counts posted requests and the other posted replies. Because the two sides
// alternate strictly, each count stays at 0 or 1, and a post made before the other side waits is
// kept in the count.
class SemaphorePingPong final : public SharedPage {
  public:
    std::string Name() const override { return "semaphore"; }

    bool AwaitRequest(Message* request) override {
        if (!Wait(Request())) {
            return false;
        }
        Get(request);
        return true;
    }
    void SendReply(const Message& reply) override {
        Put(reply);
        sem_post(Reply());
    }
    bool Exchange(const Message& request, Message* reply) override {
        Put(request);
        sem_post(Request());
        if (!Wait(Reply())) {
            return false;
        }
        Get(reply);
        return true;
    }
    void SendStop(const Message& stop) override {
        Put(stop);
        sem_post(Request());
    }

  protected:
    bool PreparePage(std::string* error) override {
        // The 1 shares the semaphore between processes, and the initial count of 0 makes the first
        // wait block until something is posted.
        if (sem_init(Request(), 1, 0) != 0 || sem_init(Reply(), 1, 0) != 0) {
            *error = Errno("sem_init");
            return false;
        }
        return true;
    }
    void CleanupPage() override {
        sem_destroy(Request());
        sem_destroy(Reply());
    }

  private:
    sem_t* Request() const { return reinterpret_cast<sem_t*>(static_cast<void*>(page_)); }
    // The offset of 64 gives the two semaphores separate cache lines where lines are 64 bytes
    // long.
    sem_t* Reply() const { return reinterpret_cast<sem_t*>(static_cast<void*>(page_ + 64)); }
    static bool Wait(sem_t* s) {
        while (sem_wait(s) != 0) {
            // A signal handler can interrupt the wait without a post having arrived, so EINTR
            // means wait again. Other errors are returned as false, which ends the server's loop
            // or fails the client's exchange.
            if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }
};

// A write may take only part of the data. If 50 of 80 bytes go out, p moves on by 50 and the loop
// writes the remaining 30.
bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n != 0) {
        const ssize_t got = write(fd, p, n);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Streams keep no message boundaries, so reading exactly n bytes is what separates one message
// from the next. End of stream (0) is a failure even after part of a message, and errno is
// consulted only for a negative result.
bool ReadAll(int fd, char* p, std::size_t n) {
    while (n != 0) {
        const ssize_t got = read(fd, p, n);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Two byte streams, one each way: a pipe pair or the two ends of a socket pair.
class StreamPingPong final : public Mechanism {
  public:
    explicit StreamPingPong(bool socket) : socket_(socket) {}

    std::string Name() const override { return socket_ ? "unix-socket" : "pipe"; }

    bool Prepare(std::string* error) override {
        if (socket_) {
            int sv[2];
            // Close-on-exec still leaves the descriptors open across fork, which is how the two
            // processes get them.
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
                *error = Errno("socketpair");
                return false;
            }
            // A socket carries both directions, so each side reads and writes the same descriptor.
            // owned_ lists it once; closing by the four role fields would close it twice.
            client_in_ = client_out_ = sv[0];
            server_in_ = server_out_ = sv[1];
            owned_ = {sv[0], sv[1]};
            return true;
        }
        int to_server[2];
        int to_client[2];
        if (pipe2(to_server, O_CLOEXEC) != 0) {
            *error = Errno("pipe");
            return false;
        }
        if (pipe2(to_client, O_CLOEXEC) != 0) {
            *error = Errno("pipe");
            // The message was built before these calls because close may change errno.
            close(to_server[0]);
            close(to_server[1]);
            return false;
        }
        // In each pair from pipe2, index 0 is the read end and index 1 the write end.
        server_in_ = to_server[0];
        client_out_ = to_server[1];
        client_in_ = to_client[0];
        server_out_ = to_client[1];
        owned_ = {to_server[0], to_server[1], to_client[0], to_client[1]};
        return true;
    }
    void Cleanup() override {
        for (int fd : owned_) {
            close(fd);
        }
        owned_.clear();
    }
    bool ServerInit(std::string*) override { return true; }
    bool ClientInit(std::string*) override { return true; }

    bool AwaitRequest(Message* request) override {
        return ReadAll(server_in_, request->data(), kMessageBytes);
    }
    void SendReply(const Message& reply) override {
        WriteAll(server_out_, reply.data(), kMessageBytes);
    }
    bool Exchange(const Message& request, Message* reply) override {
        // If the write fails the read is skipped; it could otherwise block for a reply to a
        // request that never fully went out.
        return WriteAll(client_out_, request.data(), kMessageBytes) &&
               ReadAll(client_in_, reply->data(), kMessageBytes);
    }
    void SendStop(const Message& stop) override {
        WriteAll(client_out_, stop.data(), kMessageBytes);
    }

  private:
    bool socket_;
    int client_in_ = -1;
    int client_out_ = -1;
    int server_in_ = -1;
    int server_out_ = -1;
    std::vector<int> owned_;
};

}  // namespace

std::unique_ptr<Mechanism> MakeFutexPingPong() {
    return std::make_unique<WordPingPong>(false);
}
std::unique_ptr<Mechanism> MakeSpinPingPong() {
    return std::make_unique<WordPingPong>(true);
}
std::unique_ptr<Mechanism> MakeSemaphorePingPong() {
    return std::make_unique<SemaphorePingPong>();
}
std::unique_ptr<Mechanism> MakePipePingPong() {
    return std::make_unique<StreamPingPong>(false);
}
std::unique_ptr<Mechanism> MakeSocketPingPong() {
    return std::make_unique<StreamPingPong>(true);
}
int UsableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the mask cannot be read, one CPU is reported, so callers get a usable count.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return CPU_COUNT(&set);
}

}  // namespace bench
