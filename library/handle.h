// SPDX-License-Identifier: MIT
// Kernel handles and mapped views that release themselves.
#pragma once

#include <cstddef>
#include <utility>

#include "channel/share_view.h"
#include "win32/win32.h"

namespace share_library {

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

}  // namespace share_library
