// SPDX-License-Identifier: MIT
// Owning wrappers for the file descriptors and memory mappings of the backend.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

#include "win32/posix/syscalls.h"

namespace win32::posix {

// A file descriptor closed when its owner goes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        // close() releases the descriptor even when it reports EINTR on Linux, so it is
        // never retried.
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A region from mmap(), unmapped when its owner goes.
class UniqueMapping {
  public:
    UniqueMapping() = default;
    UniqueMapping(void* addr, size_t length) : addr_(addr), length_(length) {}
    UniqueMapping(UniqueMapping&& other) noexcept
        : addr_(std::exchange(other.addr_, nullptr)), length_(std::exchange(other.length_, 0)) {}
    UniqueMapping& operator=(UniqueMapping&& other) noexcept {
        if (this != &other) {
            Reset();
            addr_ = std::exchange(other.addr_, nullptr);
            length_ = std::exchange(other.length_, 0);
        }
        return *this;
    }
    UniqueMapping(const UniqueMapping&) = delete;
    UniqueMapping& operator=(const UniqueMapping&) = delete;
    ~UniqueMapping() { Reset(); }

    void* Get() const { return addr_; }
    size_t Length() const { return length_; }
    void Reset() {
        if (addr_ != nullptr) Sys().munmap(addr_, length_);
        addr_ = nullptr;
        length_ = 0;
    }

  private:
    void* addr_ = nullptr;
    size_t length_ = 0;
};

}  // namespace win32::posix
