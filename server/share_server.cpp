// SPDX-License-Identifier: MIT
#include "server/share_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "channel/share_exchange.h"
#include "channel/share_view.h"
#include "server/handler.h"
#include "server/platform.h"
#include "server/request_record.h"
#include "win32/layer_store.h"
#include "win32/win32.h"

namespace share_server {
namespace {

// A restarted server that finds a client in the middle of an exchange gives it
// this long to move on by itself (send its request, or give back the turn
// after reading its reply) before it takes it to be waiting for an answer that
// the killed server owed it. A live client does either within microseconds.
constexpr std::chrono::milliseconds kSettleTime{1000};

constexpr char kOwedAnswerNote[] =
    "share-server: the previous server died holding a request; answered now\n";

constexpr std::string_view kReplyPrefix = "[server] ";

// A kernel handle, closed when it goes.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    HANDLE handle_ = nullptr;
};

// A mapped view, unmapped when it goes.
class MappedView {
  public:
    MappedView() = default;
    explicit MappedView(void* base)
        : base_(static_cast<char*>(base)), length_(ShareViewLength(base)) {}
    MappedView(MappedView&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)) {}
    MappedView& operator=(MappedView&& other) noexcept {
        std::swap(base_, other.base_);
        std::swap(length_, other.length_);
        return *this;
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    ~MappedView() {
        if (base_ != nullptr) {
            UnmapViewOfFile(base_);
        }
    }

    char* data() const { return base_; }
    // From the view's start to its end: whole pages.
    std::size_t length() const { return length_; }
    explicit operator bool() const { return base_ != nullptr; }

  private:
    char* base_ = nullptr;
    std::size_t length_ = 0;
};

// Where the requests received are written, one per line.
class RequestLog {
  public:
    bool Open(const std::string& path) {
        if (path.empty()) {
            return true;
        }
        if (path == "-") {
            file_ = stdout;
            return true;
        }
        owned_.reset(OpenLogFile(path));
        file_ = owned_.get();
        return file_ != nullptr;
    }

    // False (once, with errno) when the log can no longer be written: a full disk, or a
    // pipe whose reader left.
    bool Write(std::string_view request) {
        if (file_ == nullptr || failed_) {
            return true;
        }
        std::fwrite(request.data(), 1, request.size(), file_);
        std::fputc('\n', file_);
        failed_ = std::fflush(file_) != 0 || std::ferror(file_) != 0;
        return !failed_;
    }

    bool failed() const { return failed_; }

  private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> owned_;
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

void ReportFailure(const char* what, const char* name, DWORD error) {
    std::fprintf(stderr, "share-server: %s \"%s\" failed: error %lu\n", what, name,
                 static_cast<unsigned long>(error));
}

// Whether the system refused the file share for want of memory (or of room in
// the file system that backs it), as a --size too large for the machine gets.
bool IsOutOfMemory(DWORD error) {
    switch (error) {
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_DISK_FULL:
        case ERROR_NO_SYSTEM_RESOURCES:
#ifdef ERROR_COMMITMENT_LIMIT
        case ERROR_COMMITMENT_LIMIT:
#endif
            return true;
        default:
            return false;
    }
}

// A failure to create or map the file share, in words when its size is the cause.
void ReportShareFailure(const char* what, std::uint64_t size, DWORD error) {
    if (IsOutOfMemory(error)) {
        std::fprintf(stderr,
                     "share-server: a file share of %llu bytes does not fit in memory "
                     "(%s failed: error %lu); give a smaller --size\n",
                     static_cast<unsigned long long>(size), what,
                     static_cast<unsigned long>(error));
        return;
    }
    ReportFailure(what, kFileShareName, error);
}

// Creates one of the share events: auto-reset, not set. An event that exists
// already is one that clients of a server that has ended still hold; it is
// served as it is, and a request they announced in it stays pending.
Handle CreateShareEvent(const char* name) {
    Handle event(CreateEventA(nullptr, FALSE, FALSE, name));
    if (!event) {
        ReportFailure("CreateEventA", name, GetLastError());
    }
    return event;
}

char PatternByte(std::size_t index) {
    return static_cast<char>('a' + index % 26);
}

// The reply that the options ask for, written at byte 0 of the view.
class ReplyWriter {
  public:
    ReplyWriter(const Options& options, Handler* handler) : options_(options), handler_(handler) {
        if (options.reply == ReplyMode::kPattern) {
            for (std::size_t i = 0; i < options.reply_bytes; ++i) {
                pattern_ += PatternByte(i);
            }
        }
    }

    // False when a stop came before the handler's answer: nothing written.
    bool Write(const ShareServerEnd& end, std::string_view request) {
        if (handler_ != nullptr) {
            return WriteHandlerReply(end, request);
        }
        switch (options_.reply) {
            case ReplyMode::kEcho:
                // The prefix, then the request, cut to leave room for the NUL.
                echo_.assign(kReplyPrefix);
                echo_.append(request);
                WriteShareReply(&end, echo_.data(), echo_.size());
                break;
            case ReplyMode::kPattern:
                WriteShareReply(&end, pattern_.data(), pattern_.size());
                break;
            case ReplyMode::kFillView:
                // No NUL: the client must stop at the view's end.
                for (std::size_t i = 0; i < end.cbShareView; ++i) {
                    end.pShareView[i] = PatternByte(i);
                }
                break;
            case ReplyMode::kNoWrite:
                break;
        }
        return true;
    }

  private:
    bool WriteHandlerReply(const ShareServerEnd& end, std::string_view request) {
        const std::size_t fits = end.cbShareView > 0 ? end.cbShareView - 1 : 0;
        HandlerAnswer answer = handler_->Ask(request, fits);
        if (answer.kind == HandlerAnswer::Kind::kStopped) {
            return false;
        }
        if (answer.text.size() > fits) {
            answer.full_bytes = answer.text.size();
            answer.text.resize(fits);
        }
        if (answer.full_bytes > answer.text.size()) {
            std::fprintf(stderr,
                         "share-server: a reply of %llu bytes was cut to %zu to fit the view\n",
                         static_cast<unsigned long long>(answer.full_bytes), answer.text.size());
        }
        WriteShareReply(&end, answer.text.data(), answer.text.size());
        return true;
    }

    const Options& options_;
    Handler* handler_;
    std::string pattern_;
    std::string echo_;
};

// Whether an event is set, leaving it as it was.
bool IsSet(HANDLE event, DWORD wait_milliseconds = 0) {
    if (WaitForSingleObject(event, wait_milliseconds) != WAIT_OBJECT_0) {
        return false;
    }
    SetEvent(event);
    return true;
}

// What a server that starts on objects a killed server served still owes.
enum class Owed {
    kNothing,
    kRequestInView,    // an answer to the request in the view
    kRecordedRequest,  // an answer to the request in the record
    kSignal,           // the signal of the reply that is in the view already
};

// Reads the killed server's record against the objects: a client that waits
// for an answer holds the turn and has not set the send event again.
Owed OwedAnswer(RequestRecord::Phase phase, HANDLE send_event, HANDLE recv_event, HANDLE turn) {
    using Phase = RequestRecord::Phase;
    if (phase == Phase::kNone) {
        return Owed::kNothing;
    }
    // A request sent since the killed server died: the one who sent it does
    // not wait for anything older (a client sends only in its turn, and it
    // would not have the turn while another waited).
    if (IsSet(send_event)) {
        return Owed::kNothing;
    }
    if (phase == Phase::kTaken) {
        return Owed::kRequestInView;
    }
    if (phase == Phase::kAnswering) {
        return Owed::kRecordedRequest;
    }
    // Waiting, or signalling: the killed server may have taken a request just
    // before it died, or signalled its reply just before.
    if (IsSet(recv_event) || turn == nullptr) {
        return Owed::kNothing;  // a reply is there for its client to take
    }
    auto settled_by = std::chrono::steady_clock::now() + kSettleTime;
    do {
        DWORD status = WaitForSingleObject(turn, 0);
        if (status == WAIT_OBJECT_0 || status == WAIT_ABANDONED) {
            // No client is inside an exchange (or the one that was has died):
            // nobody waits.
            ReleaseMutex(turn);
            return Owed::kNothing;
        }
        if (IsSet(send_event, 10)) {
            return Owed::kNothing;  // the client had its reply and sent the next request
        }
    } while (std::chrono::steady_clock::now() < settled_by);
    // A client holds the turn and sends nothing: it waits for an answer.
    return phase == Phase::kWaiting ? Owed::kRequestInView : Owed::kSignal;
}

// The flush that a client asks for when it takes the turn abandoned (see
// channel/share_turn.h): the page of counters and the two events.
class TurnFlush {
  public:
    // Creates (or opens, when clients still hold them) the three objects.
    // Without them the server serves as before, and clients do without.
    void Create() {
        Handle page(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       sizeof(ShareFlushPage), kFlushPageName));
        if (!page) {
            ReportFailure("CreateFileMappingA", kFlushPageName, GetLastError());
            return;
        }
        MappedView view(MapViewOfFile(page.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (!view || view.length() < sizeof(ShareFlushPage)) {
            ReportFailure("MapViewOfFile", kFlushPageName, GetLastError());
            return;
        }
        Handle sent(CreateEventA(nullptr, FALSE, FALSE, kFlushSentName));
        if (!sent) {
            ReportFailure("CreateEventA", kFlushSentName, GetLastError());
            return;
        }
        Handle flushed(CreateEventA(nullptr, FALSE, FALSE, kFlushedName));
        if (!flushed) {
            ReportFailure("CreateEventA", kFlushedName, GetLastError());
            return;
        }
        page_ = std::move(page);
        view_ = std::move(view);
        sent_ = std::move(sent);
        flushed_ = std::move(flushed);
    }

    explicit operator bool() const { return static_cast<bool>(view_); }

    // Whether a client asked for a flush that is not served yet.
    bool Asked() const { return view_ && ShareFlushAsked(Page()); }

    // Serves the flushes asked so far: once the signal of the last on the
    // send event is out, takes it back (unless the wake took it) with any
    // reply that nobody took, answering nothing. Returns false when a stop
    // came first, or the wait failed.
    bool Serve(HANDLE send_event, HANDLE recv_event) {
        DWORD asked = 0;
        // A client that died between its "asked" and its "sent" leaves the
        // rest to the next client, which takes the turn abandoned in its turn.
        WakeOnStop(sent_.get());
        while (!ShareFlushSent(Page(), &asked)) {
            DWORD status = WaitForSingleObject(sent_.get(), INFINITE);
            if (status != WAIT_OBJECT_0) {
                ReportFailure("WaitForSingleObject on", kFlushSentName, GetLastError());
            }
            if (status != WAIT_OBJECT_0 || StopRequested()) {
                WakeOnStop(send_event);
                return false;
            }
        }
        WakeOnStop(send_event);
        if (TakeBackShareFlush(send_event, recv_event)) {
            std::fputs("share-server: a reply was not taken; its client has gone\n", stderr);
        }
        FinishShareFlush(Page(), asked, flushed_.get());
        return true;
    }

    // Wakes the flushing client, which then reads the counter.
    void SignalDone() const { SignalShareFlushDone(flushed_.get()); }

  private:
    ShareFlushPage* Page() const { return reinterpret_cast<ShareFlushPage*>(view_.data()); }

    Handle page_;
    MappedView view_;
    Handle sent_;
    Handle flushed_;
};

// The server's lock, held from its start to its end: a death, however it
// comes, hands it to the watchers among its clients (as abandoned), and a
// clean end gives it back.
class HeldLock {
  public:
    explicit HeldLock(HANDLE lock) : lock_(lock) {}
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { ReleaseMutex(lock_); }

  private:
    HANDLE lock_;
};

// A lock that exists already is held by a running server for good, or by a
// client's watcher for a moment, or by nobody (a dead server's, kept by its
// clients): only the first refuses.
bool TakeLock(HANDLE lock, bool existed) {
    if (!existed) {
        return true;
    }
    DWORD status = WaitForSingleObject(lock, SHARE_SERVER_LOCK_MILLISECONDS);
    return status == WAIT_OBJECT_0 || status == WAIT_ABANDONED;
}

}  // namespace

int RunServer(const Options& options) {
    Handle lock(CreateMutexA(nullptr, TRUE, kLockName));
    if (!lock) {
        const DWORD error = GetLastError();
        char store[4096];
        BOOL other_user = FALSE;
        if (error == ERROR_ACCESS_DENIED &&
            LayerObjectStore(kLockName, store, sizeof store, &other_user) && other_user) {
            std::fprintf(stderr,
                         "share-server: another user's share-server is running in the object "
                         "store %s (\"%s\" is that user's); not started\n",
                         store, kLockName);
        } else {
            ReportFailure("CreateMutexA", kLockName, error);
        }
        return 1;
    }
    if (!TakeLock(lock.get(), GetLastError() == ERROR_ALREADY_EXISTS)) {
        std::fprintf(stderr,
                     "share-server: another share-server is running (it holds \"%s\"); "
                     "not started\n",
                     kLockName);
        return 1;
    }
    HeldLock held_lock(lock.get());
    Handle up(CreateEventA(nullptr, TRUE, FALSE, kUpName));
    if (!up) {
        ReportFailure("CreateEventA", kUpName, GetLastError());
        return 1;
    }

    RequestLog log;
    if (!log.Open(options.log_path)) {
        std::fprintf(stderr, "share-server: cannot open the log %s: %s\n", options.log_path.c_str(),
                     std::strerror(errno));
        return 1;
    }

    std::unique_ptr<Handler> handler = MakeHandler(options.handler);
    if (handler) {
        std::string error;
        if (!handler->Start(&error)) {
            std::fprintf(stderr, "share-server: %s; not started\n", error.c_str());
            return 1;
        }
    }

    // Declared in the order of creation, so they are released in reverse.
    Handle send_event = CreateShareEvent(kSendEventName);
    if (!send_event) {
        return 1;
    }
    // Objects that exist already are held by clients of a server that has
    // ended, one of which may still wait for its reply.
    const bool objects_outlived_a_server = GetLastError() == ERROR_ALREADY_EXISTS;
    Handle recv_event;
    Handle file_share;
    MappedView view;
    if (options.objects != Objects::kSendEvent) {
        recv_event = CreateShareEvent(kRecvEventName);
        if (!recv_event) {
            return 1;
        }
    }
    if (options.objects == Objects::kAll) {
        DWORD protection = options.read_only_share ? PAGE_READONLY : PAGE_READWRITE;
        file_share = Handle(CreateFileMappingA(
            INVALID_HANDLE_VALUE, nullptr, protection, static_cast<DWORD>(options.share_size >> 32),
            static_cast<DWORD>(options.share_size), kFileShareName));
        if (!file_share) {
            ReportShareFailure("CreateFileMappingA", options.share_size, GetLastError());
            return 1;
        }
        DWORD access = options.read_only_share ? FILE_MAP_READ : FILE_MAP_READ | FILE_MAP_WRITE;
        view = MappedView(MapViewOfFile(file_share.get(), access, 0, 0, 0));
        if (!view) {
            ReportShareFailure("MapViewOfFile", options.share_size, GetLastError());
            return 1;
        }
        if (options.reply == ReplyMode::kPattern && options.reply_bytes >= view.length()) {
            std::fprintf(stderr,
                         "share-server: a reply of %llu bytes and its NUL do not fit the "
                         "view of %llu bytes (share-server --help lists the options)\n",
                         static_cast<unsigned long long>(options.reply_bytes),
                         static_cast<unsigned long long>(view.length()));
            return 2;
        }
    }
    // Requests are answered only where there is a view to answer them in.
    bool serving = view && !options.read_only_share;

    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::time_point::max();
    if (options.exit_after_seconds) {
        deadline = Clock::now() + std::chrono::seconds(*options.exit_after_seconds);
    }

    Handle turn;
    if (serving) {
        turn = Handle(CreateMutexA(nullptr, FALSE, kTurnName));
        if (!turn) {
            // Not fatal: the server goes on, and says so in the same line.
            std::fprintf(stderr,
                         "share-server: CreateMutexA \"%s\" failed: error %lu; the server goes "
                         "on, but its clients will not take turns\n",
                         kTurnName, static_cast<unsigned long>(GetLastError()));
        }
    }

    TurnFlush flush;
    if (turn) {
        flush.Create();
    }

    std::fputs("share-server: ready\n", stdout);
    std::fflush(stdout);
    // Watching clients learn that this server has taken over.
    SetEvent(up.get());

    // A reply still signalled when the next request arrives was never taken:
    // its client died waiting (a live client sends its next request only
    // after it took its reply, and the next client clears what a dead one
    // left before it sends). It is taken back all the same, should a client
    // that does not take turns send.
    bool reply_outstanding = false;
    auto take_back_untaken_reply = [&] {
        reply_outstanding = false;
        if (recv_event && WaitForSingleObject(recv_event.get(), 0) == WAIT_OBJECT_0) {
            std::fputs("share-server: a reply was not taken; its client has gone\n", stderr);
        }
    };

    RequestRecord record;
    if (serving) {
        std::string error;
        if (!record.Open(DefaultRecordPath(), view.length(), &error)) {
            std::fprintf(stderr,
                         "share-server: no record of the request in flight (%s): a request "
                         "taken by a server that is killed will not be answered by the next\n",
                         error.c_str());
        }
    }
    auto set_phase = [&](RequestRecord::Phase phase) {
        if (record.is_open()) {
            record.SetPhase(phase);
        }
    };
    ShareServerEnd end;
    InitShareServerEnd(&end, recv_event.get(), view.data());
    ReplyWriter reply_writer(options, handler.get());
    auto answer = [&](const std::string& request) {
        if (record.is_open()) {
            record.KeepRequest(request);
        }
        if (!log.Write(request)) {
            std::fprintf(stderr, "share-server: cannot write the log (%s); stopping\n",
                         std::strerror(errno));
            RequestStop();
        }
        if (options.delay_ms != 0) {
            SleepMilliseconds(options.delay_ms);
        }
        if (!reply_writer.Write(end, request)) {
            return;  // stopped first: in flight, for the next server to answer
        }
        set_phase(RequestRecord::Phase::kSignalling);
        SignalShareReply(&end);
        reply_outstanding = true;
    };
    auto request_in_view = [&] {
        std::size_t length = 0;
        const char* text = TakeShareRequest(&end, &length);
        return std::string(text, length);
    };

    // A flush that a killed server did not finish is served first: the
    // request in flight, if any, was a dead client's, and no client waits
    // for its answer.
    bool flushed_at_start = false;
    if (flush && objects_outlived_a_server) {
        flush.SignalDone();  // in case the killed server died just before it did
        while (flush.Asked() && flush.Serve(send_event.get(), recv_event.get())) {
            flushed_at_start = true;
            reply_outstanding = false;
        }
    }
    // A request that a killed server took and did not answer is answered
    // first, once: its client still waits for it.
    if (record.is_open() && objects_outlived_a_server && !flushed_at_start) {
        switch (OwedAnswer(record.phase(), send_event.get(), recv_event.get(), turn.get())) {
            case Owed::kNothing:
                break;
            case Owed::kRequestInView:
                std::fputs(kOwedAnswerNote, stderr);
                answer(request_in_view());
                break;
            case Owed::kRecordedRequest:
                std::fputs(kOwedAnswerNote, stderr);
                answer(std::string(record.request()));
                break;
            case Owed::kSignal:
                std::fputs(
                    "share-server: the previous server died before it signalled its "
                    "last reply; signalled now\n",
                    stderr);
                set_phase(RequestRecord::Phase::kSignalling);
                SignalShareReply(&end);
                reply_outstanding = true;
                break;
        }
    }

    // A stop sets the send event, so the server sleeps in its wait until a
    // request or a stop comes, and looks at nothing in between.
    WakeOnStop(send_event.get());
    while (!StopRequested()) {
        DWORD timeout = INFINITE;
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            timeout = static_cast<DWORD>(std::min<std::int64_t>(left.count(), INFINITE - 1));
        }
        set_phase(RequestRecord::Phase::kWaiting);
        DWORD status = WaitForSingleObject(send_event.get(), timeout);
        if (StopRequested()) {
            break;
        }
        if (status == WAIT_TIMEOUT) {
            continue;
        }
        if (status != WAIT_OBJECT_0) {
            ReportFailure("WaitForSingleObject on", kSendEventName, GetLastError());
            return 1;
        }
        if (!serving) {
            continue;
        }
        // A flush's signal is never answered; nor is the dead client's
        // request that it may have merged with.
        // A flush asked while one was served (its client died and the next
        // took the turn) may have had its signal taken back with the
        // other's: it is served at once, not awaited.
        if (flush.Asked()) {
            while (flush.Asked() && flush.Serve(send_event.get(), recv_event.get())) {
            }
            reply_outstanding = false;
            continue;
        }
        set_phase(RequestRecord::Phase::kTaken);
        if (reply_outstanding) {
            take_back_untaken_reply();
        }
        answer(request_in_view());
    }
    // A stop that came while the server was not waiting (in its delay) left
    // its signal on the send event, which the next server would answer as a
    // request: it is taken back. A client's request merged with it is one
    // this server took and did not answer, as the record then says.
    AwaitStopMade();
    if (serving && WaitForSingleObject(send_event.get(), 0) == WAIT_OBJECT_0) {
        set_phase(RequestRecord::Phase::kWaiting);
    }
    // A clean end leaves nothing in flight, unless a client is inside an
    // exchange: the stop's own signal on the send event may have swallowed
    // that client's, so the record stays for the next server to settle.
    DWORD turn_status = turn ? WaitForSingleObject(turn.get(), 0) : WAIT_FAILED;
    if (turn_status == WAIT_OBJECT_0) {
        ReleaseMutex(turn.get());
    }
    // (Taken abandoned, it stays taken: this process's end abandons it again,
    // so the next client still learns that one died inside its exchange.)
    if (turn_status != WAIT_TIMEOUT) {
        record.Remove();
    }
    return log.failed() ? 1 : 0;
}

}  // namespace share_server
