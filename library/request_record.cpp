// SPDX-License-Identifier: MIT
#include "library/request_record.h"

#include <algorithm>
#include <cstring>

#include "library/record_file.h"

namespace share_library {
namespace {

// Keeps the server's progress through one exchange in a mapped file: a header, then the request's
// bytes. Open adopts what an earlier server left if the header checks out, else resets it. Reading
// or changing the phase or the request uses the header unchecked, so Open must have succeeded
// first.
constexpr std::uint32_t kMagic = 0x51525353;  // "SSRQ"

}  // namespace

RequestRecord::~RequestRecord() {
    if (header_ != nullptr) {
        UnmapRecordFile(header_, file_size_);
    }
}

bool RequestRecord::Open(const std::string& path, std::size_t capacity, std::string* error) {
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
    file_size_ = sizeof(Header) + capacity;
    bool fresh = false;
    void* memory = MapRecordFile(path, file_size_, &fresh, error);
    if (memory == nullptr) {
        return false;
    }
    path_ = path;
    header_ = static_cast<Header*>(memory);
    request_ = static_cast<char*>(memory) + sizeof(Header);
    // The highest phase is kSignalling, 4. A length above the capacity would let request() read
    // past the mapping.
    if (fresh || header_->magic != kMagic || header_->capacity != capacity ||
        header_->length > capacity || header_->phase.load() > 4) {
        // Cleared first and set last, so a reset that stops in between fails the check above next
        // time.
        header_->magic = 0;
        header_->capacity = static_cast<std::uint32_t>(capacity);
        header_->length = 0;
        header_->phase.store(static_cast<std::uint32_t>(Phase::kNone));
        header_->magic = kMagic;
    }
    return true;
}

RequestRecord::Phase RequestRecord::phase() const {
    return static_cast<Phase>(header_->phase.load(std::memory_order_acquire));
}

void RequestRecord::SetPhase(Phase phase) {
    // Release order: what the phase promises is in memory before the phase.
    header_->phase.store(static_cast<std::uint32_t>(phase), std::memory_order_release);
}

void RequestRecord::KeepRequest(std::string_view request) {
    std::size_t length = std::min<std::size_t>(request.size(), header_->capacity);
    std::memcpy(request_, request.data(), length);
    header_->length = static_cast<std::uint32_t>(length);
    // Comes last, so that kAnswering vouches for bytes and a length already stored.
    SetPhase(Phase::kAnswering);
}

// The view points into the mapping: it ends with Remove, and the next KeepRequest overwrites it.
std::string_view RequestRecord::request() const {
    return std::string_view(request_, header_->length);
}

void RequestRecord::Remove() {
    if (header_ == nullptr) {
        return;
    }
    // Unmapped before deletion, since Windows refuses to delete a mapped file; the null header
    // then keeps the destructor from unmapping twice.
    UnmapRecordFile(header_, file_size_);
    header_ = nullptr;
    request_ = nullptr;
    RemoveRecordFile(path_);
}

}  // namespace share_library
