// SPDX-License-Identifier: MIT
// The server's own record of the request in flight: a small file mapped into
// memory and updated with plain stores, so that it costs no system call per
// request and a server killed outright leaves it behind for the next one. The
// next server learns from it whether a request was taken and not answered,
// and answers it. The record is the server's alone: clients never see it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace share_library {

class RequestRecord {
  public:
    // Where the server is in one exchange. Each phase is stored once what it
    // names holds.
    enum class Phase : std::uint32_t {
        kNone = 0,        // a fresh record: nothing was ever in flight
        kWaiting = 1,     // waiting for a request; every earlier reply was signalled
        kTaken = 2,       // a request was taken; the view still holds it as sent
        kAnswering = 3,   // the record holds the request; the view is being rewritten
        kSignalling = 4,  // the view holds the whole reply; the signal may not be set
    };

    RequestRecord() = default;
    RequestRecord(const RequestRecord&) = delete;
    RequestRecord& operator=(const RequestRecord&) = delete;
    ~RequestRecord();

    // Maps the record at `path`, made for requests of up to `capacity` bytes.
    // A file that is missing, of another size or not a record is made anew,
    // with nothing in flight. On failure returns false with `*error` set.
    bool Open(const std::string& path, std::size_t capacity, std::string* error);
    bool is_open() const { return header_ != nullptr; }

    Phase phase() const;
    void SetPhase(Phase phase);
    // Keeps a copy of the request (cut to the capacity); then kAnswering.
    void KeepRequest(std::string_view request);
    std::string_view request() const;

    // Unmaps the record and removes its file: a server that ends cleanly has
    // nothing in flight to hand on.
    void Remove();

  private:
    struct Header {
        std::uint32_t magic;
        std::uint32_t capacity;
        std::atomic<std::uint32_t> phase;
        std::uint32_t length;
    };

    Header* header_ = nullptr;
    char* request_ = nullptr;
    std::size_t file_size_ = 0;
    std::string path_;
};

}  // namespace share_library
