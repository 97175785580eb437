// SPDX-License-Identifier: MIT
#include "library/server_end.h"

#include <algorithm>
#include <chrono>

#include "channel/share_names.h"
#include "library/owed_answer.h"
#include "library/record_file.h"

namespace share_library {
namespace {

constexpr std::uint64_t kDefaultShareSize = 4096;

// Creates one of the share events: auto-reset, not set. An event that exists
// already is one that clients of a server that has ended still hold; it is
// served as it is, and a request they announced in it stays pending.
Handle CreateShareEvent(const char* name, const Notices& notices) {
    Handle event(CreateEventA(nullptr, FALSE, FALSE, name));
    if (!event) {
        notices.Failure("CreateEventA", name, GetLastError());
    }
    return event;
}

thread_local std::uint32_t last_system_error = 0;

}  // namespace

std::uint32_t LastSystemError() {
    return last_system_error;
}

int SystemFailure(int status, std::uint32_t error) {
    last_system_error = error;
    return status;
}

ServerEnd::~ServerEnd() {
    Finish();
}

int ServerEnd::Start(const share_server_config& config) {
    notices_ = Notices(config.notice, config.notice_context, config.program);
    switch (lock_.Take(notices_)) {
        case ServerLock::Taken::kYes:
            break;
        case ServerLock::Taken::kHeldByAnother:
            return SystemFailure(SHARE_SERVER_E_RUNNING, ERROR_ALREADY_EXISTS);
        case ServerLock::Taken::kFailed:
            return SystemFailure(SHARE_SERVER_E_SYSTEM, GetLastError());
    }

    send_event_ = CreateShareEvent(SHARE_EVENT_SEND_NAME, notices_);
    if (!send_event_) {
        return SystemFailure(SHARE_SERVER_E_SYSTEM, GetLastError());
    }
    objects_outlived_a_server_ = GetLastError() == ERROR_ALREADY_EXISTS;
    recv_event_ = CreateShareEvent(SHARE_EVENT_RECV_NAME, notices_);
    if (!recv_event_) {
        return SystemFailure(SHARE_SERVER_E_SYSTEM, GetLastError());
    }
    const std::uint64_t size = config.share_size != 0 ? config.share_size : kDefaultShareSize;
    file_share_ = Handle(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                            static_cast<DWORD>(size >> 32),
                                            static_cast<DWORD>(size), SHARE_FILE_SHARE_NAME));
    if (!file_share_) {
        DWORD error = GetLastError();
        bool memory = notices_.ShareFailure("CreateFileMappingA", size, error);
        return SystemFailure(memory ? SHARE_SERVER_E_NO_MEMORY : SHARE_SERVER_E_SYSTEM, error);
    }
    view_ = MappedView(MapViewOfFile(file_share_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (!view_ || view_.length() == 0) {
        DWORD error = GetLastError();
        bool memory = notices_.ShareFailure("MapViewOfFile", size, error);
        return SystemFailure(memory ? SHARE_SERVER_E_NO_MEMORY : SHARE_SERVER_E_SYSTEM, error);
    }

    turn_ = Handle(CreateMutexA(nullptr, FALSE, SHARE_TURN_NAME));
    if (!turn_) {
        // Not fatal: the server goes on, and says so in the same line.
        notices_.Say(
            "CreateMutexA \"%s\" failed: error %lu; the server goes on, but its clients "
            "will not take turns",
            SHARE_TURN_NAME, static_cast<unsigned long>(GetLastError()));
    } else {
        flush_.Create(notices_);
    }

    const std::string path =
        config.record_path != nullptr ? config.record_path : DefaultRecordPath();
    std::string error;
    if ((config.record_path == nullptr || !path.empty()) &&
        !record_.Open(path, view_.length(), &error)) {
        notices_.Say(
            "no record of the request in flight (%s): a request taken by a server that "
            "is killed will not be answered by the next",
            error.c_str());
    }
    InitShareServerEnd(&end_, recv_event_.get(), view_.data());

    if (!lock_.Announce(notices_)) {
        return SystemFailure(SHARE_SERVER_E_SYSTEM, GetLastError());
    }
    stop_.WakeOn(send_event_.get());
    state_ = State::kRecovering;
    return SHARE_SERVER_OK;
}

void ServerEnd::SetPhase(RequestRecord::Phase phase) {
    if (record_.is_open()) {
        record_.SetPhase(phase);
    }
}

bool ServerEnd::ServeFlushes() {
    bool served = false;
    while (flush_.Asked() && flush_.Serve(send_event_.get(), recv_event_.get(), stop_, notices_)) {
        served = true;
        reply_outstanding_ = false;
    }
    return served;
}

bool ServerEnd::Recover() {
    // A flush that a killed server did not finish is served first: the
    // request in flight, if any, was a dead client's, and no client waits
    // for its answer.
    if (!objects_outlived_a_server_) {
        return false;
    }
    if (flush_) {
        flush_.SignalDone();  // in case the killed server died just before it did
        if (ServeFlushes()) {
            return false;
        }
    }
    if (!record_.is_open()) {
        return false;
    }
    // A request that a killed server took and did not answer is answered
    // first, once: its client still waits for it.
    switch (OwedAnswer(record_.phase(), send_event_.get(), recv_event_.get(), turn_.get())) {
        case Owed::kNothing:
            return false;
        case Owed::kRequestInView: {
            notices_.Say("the previous server died holding a request; answered now");
            std::size_t length = 0;
            const char* text = TakeShareRequest(&end_, &length);
            request_.assign(text, length);
            return true;
        }
        case Owed::kRecordedRequest:
            notices_.Say("the previous server died holding a request; answered now");
            request_.assign(record_.request());
            return true;
        case Owed::kSignal:
            notices_.Say(
                "the previous server died before it signalled its last reply; "
                "signalled now");
            Signal();
            return false;
    }
    return false;
}

void ServerEnd::TakeBackUntakenReply() {
    reply_outstanding_ = false;
    if (WaitForSingleObject(recv_event_.get(), 0) == WAIT_OBJECT_0) {
        notices_.ReplyNotTaken();
    }
}

int ServerEnd::HandOver(const char** request, std::size_t* length) {
    if (record_.is_open()) {
        record_.KeepRequest(request_);
    }
    state_ = State::kHolding;
    *request = request_.c_str();
    *length = request_.size();
    return SHARE_SERVER_OK;
}

int ServerEnd::Next(std::uint32_t timeout_ms, const char** request, std::size_t* length) {
    if (state_ == State::kHolding) {
        return SHARE_SERVER_E_ORDER;
    }
    if (state_ == State::kRecovering) {
        // Stopped before it settled anything: what the killed server left
        // stays as it is, for the next server.
        if (stop_.Made()) {
            return SHARE_SERVER_STOPPED;
        }
        state_ = State::kWaiting;
        if (Recover()) {
            return HandOver(request, length);
        }
    }
    using Clock = std::chrono::steady_clock;
    const bool timed = timeout_ms != SHARE_SERVER_INFINITE;
    // The clock is read only for a wait with a time-out.
    const Clock::time_point deadline =
        timed ? Clock::now() + std::chrono::milliseconds(timeout_ms) : Clock::time_point::max();
    for (;;) {
        if (stop_.Made()) {
            return SHARE_SERVER_STOPPED;
        }
        DWORD wait = INFINITE;
        if (timed) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return SHARE_SERVER_TIMEOUT;
            }
            wait = static_cast<DWORD>(std::min<std::int64_t>(left.count(), INFINITE - 1));
        }
        SetPhase(RequestRecord::Phase::kWaiting);
        DWORD status = WaitForSingleObject(send_event_.get(), wait);
        if (stop_.Made()) {
            return SHARE_SERVER_STOPPED;
        }
        if (status == WAIT_TIMEOUT) {
            continue;
        }
        if (status != WAIT_OBJECT_0) {
            DWORD error = GetLastError();
            notices_.Failure("WaitForSingleObject on", SHARE_EVENT_SEND_NAME, error);
            return SystemFailure(SHARE_SERVER_E_SYSTEM, error);
        }
        // A flush's signal is never answered; nor is the dead client's
        // request that it may have merged with. A flush asked while one was
        // served (its client died and the next took the turn) may have had
        // its signal taken back with the other's: it is served at once, not
        // awaited.
        if (flush_.Asked()) {
            ServeFlushes();
            reply_outstanding_ = false;
            continue;
        }
        SetPhase(RequestRecord::Phase::kTaken);
        // Taken back all the same, should a client that does not take turns
        // send.
        if (reply_outstanding_) {
            TakeBackUntakenReply();
        }
        std::size_t taken = 0;
        const char* text = TakeShareRequest(&end_, &taken);
        request_.assign(text, taken);
        return HandOver(request, length);
    }
}

int ServerEnd::Signal() {
    SetPhase(RequestRecord::Phase::kSignalling);
    if (!SignalShareReply(&end_)) {
        DWORD error = GetLastError();
        notices_.Failure("SetEvent on", SHARE_EVENT_RECV_NAME, error);
        return SystemFailure(SHARE_SERVER_E_SYSTEM, error);
    }
    reply_outstanding_ = true;
    state_ = State::kWaiting;
    return SHARE_SERVER_OK;
}

int ServerEnd::Reply(const char* reply, std::size_t length) {
    if (state_ != State::kHolding) {
        return SHARE_SERVER_E_ORDER;
    }
    if (length > ReplyCapacity()) {
        return SHARE_SERVER_E_TOO_LONG;
    }
    // The reply may have been written in place, or lie elsewhere in the view.
    WriteShareReply(&end_, length != 0 ? reply : "", length);
    return Signal();
}

int ServerEnd::ReplyInView() {
    if (state_ != State::kHolding) {
        return SHARE_SERVER_E_ORDER;
    }
    return Signal();
}

int ServerEnd::View(char** view, std::size_t* length) const {
    if (state_ != State::kHolding) {
        return SHARE_SERVER_E_ORDER;
    }
    *view = view_.data();
    *length = view_.length();
    return SHARE_SERVER_OK;
}

void ServerEnd::Finish() {
    if (state_ == State::kNew) {
        return;
    }
    // A stop that came while the server was not waiting left its signal on
    // the send event, which the next server would answer as a request: it is
    // taken back. A client's request merged with it is one this server took
    // and did not answer, as the record then says. A request handed over and
    // not answered, or a killed server's record not yet settled, stays in the
    // record as it is, for the next server.
    if (WaitForSingleObject(send_event_.get(), 0) == WAIT_OBJECT_0 && state_ == State::kWaiting) {
        SetPhase(RequestRecord::Phase::kWaiting);
    }
    // A clean end leaves nothing in flight, unless a client is inside an
    // exchange: the stop's own signal on the send event may have swallowed
    // that client's, so the record stays for the next server to settle.
    DWORD turn_status = turn_ ? WaitForSingleObject(turn_.get(), 0) : WAIT_FAILED;
    if (turn_status == WAIT_OBJECT_0) {
        ReleaseMutex(turn_.get());
    }
    // (Taken abandoned, it stays taken: this process's end abandons it again,
    // so the next client still learns that one died inside its exchange.)
    if (turn_status != WAIT_TIMEOUT) {
        record_.Remove();
    }
    state_ = State::kNew;
}

}  // namespace share_library
