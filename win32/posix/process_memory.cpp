// SPDX-License-Identifier: MIT
// VirtualQuery for memory outside our views, from the kernel's list of the process's
// mappings (/proc/self/maps). The Linux notions are mapped onto the Windows ones:
//   - a gap between mappings is free memory (MEM_FREE);
//   - a mapping without access is reserved address space (MEM_RESERVE);
//   - anything else is committed: a private file mapping (a program or library) is an
//     image, a shared one a mapped file, anonymous memory private;
//   - the consecutive mappings of one file form one allocation, as an image's sections do.
#include "win32/posix/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "win32/posix/deadline.h"
#include "win32/posix/errors.h"
#include "win32/posix/object_store.h"
#include "win32/posix/syscalls.h"
#include "win32/posix/unique_fd.h"

namespace win32::posix {
namespace {

// The highest address of the user address space that Windows x64 reports on.
constexpr uintptr_t kMaxUserAddress = 0x7FFFFFFEFFFFu;

struct Region {
    uintptr_t start = 0;
    uintptr_t end = 0;
    DWORD protect = 0;
    DWORD state = 0;
    DWORD type = 0;
    uint64_t offset = 0;
    uint64_t inode = 0;
    uint64_t dev = 0;
    bool file = false;
};

// Reads a number in `base` at `*p` (up to `end`) and moves `*p` past it; false when there is
// none or it does not fit in 64 bits.
bool TakeNumber(const char** p, const char* end, int base, uint64_t* value) {
    const auto [next, error] = std::from_chars(*p, end, *value, base);
    if (error != std::errc()) return false;
    *p = next;
    return true;
}

// Moves `*p` past `c`; false when `c` is not there.
bool TakeChar(const char** p, const char* end, char c) {
    if (*p == end || **p != c) return false;
    ++*p;
    return true;
}

// Parses one line: "start-end perms offset major:minor inode [path]".
bool ParseLine(const char* line, Region* region) {
    const char* p = line;
    const char* const end = line + std::strlen(line);
    uint64_t start, stop, offset, major, minor, inode;
    if (!TakeNumber(&p, end, 16, &start) || !TakeChar(&p, end, '-') ||
        !TakeNumber(&p, end, 16, &stop) || !TakeChar(&p, end, ' ')) {
        return false;
    }
    if (end - p < 5 || p[4] != ' ') return false;
    const bool r = p[0] == 'r', w = p[1] == 'w', x = p[2] == 'x', shared = p[3] == 's';
    p += 5;
    if (!TakeNumber(&p, end, 16, &offset) || !TakeChar(&p, end, ' ') ||
        !TakeNumber(&p, end, 16, &major) || !TakeChar(&p, end, ':') ||
        !TakeNumber(&p, end, 16, &minor) || !TakeChar(&p, end, ' ') ||
        !TakeNumber(&p, end, 10, &inode)) {
        return false;
    }

    region->start = static_cast<uintptr_t>(start);
    region->end = static_cast<uintptr_t>(stop);
    region->offset = offset;
    region->dev = (major << 32) | minor;
    region->inode = inode;
    region->file = inode != 0;
    if (!r && !w && !x) {
        region->state = MEM_RESERVE;
        region->protect = 0;
    } else {
        region->state = MEM_COMMIT;
        if (x) {
            region->protect = w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
        } else {
            region->protect = w ? PAGE_READWRITE : PAGE_READONLY;
        }
    }
    if (region->file) {
        region->type = shared ? MEM_MAPPED : MEM_IMAGE;
    } else {
        region->type = shared ? MEM_MAPPED : MEM_PRIVATE;
    }
    return true;
}

// Whether `next` continues the allocation that `prev` belongs to: the next piece of the same
// file, right after it.
bool SameAllocation(const Region& prev, const Region& next) {
    return prev.file && next.file && prev.end == next.start && prev.dev == next.dev &&
           prev.inode == next.inode;
}

// Reads /proc/self/maps line by line.
class MapsReader {
  public:
    MapsReader() : fd_(Sys().openat(AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC, 0)) {}
    bool Ok() const { return fd_.Valid(); }

    // The next line, NUL-terminated (cut short if very long); null at the end.
    const char* Next() {
        for (;;) {
            char* newline = static_cast<char*>(std::memchr(buffer_ + pos_, '\n', fill_ - pos_));
            if (newline != nullptr) {
                *newline = '\0';
                const char* line = buffer_ + pos_;
                pos_ = static_cast<size_t>(newline - buffer_) + 1;
                return line;
            }
            if (pos_ > 0) {
                std::memmove(buffer_, buffer_ + pos_, fill_ - pos_);
                fill_ -= pos_;
                pos_ = 0;
            }
            if (fill_ == sizeof buffer_ - 1) {
                // A line longer than the buffer (a long path): keep its start.
                buffer_[fill_] = '\0';
                fill_ = 0;
                skipping_ = true;
                return buffer_;
            }
            const ssize_t got = RetryOnEintr(
                [&] { return Sys().read(fd_.Get(), buffer_ + fill_, sizeof buffer_ - 1 - fill_); });
            if (got <= 0) return nullptr;
            fill_ += static_cast<size_t>(got);
            if (skipping_) {
                // Drop the rest of the overlong line.
                char* end = static_cast<char*>(std::memchr(buffer_, '\n', fill_));
                if (end == nullptr) {
                    fill_ = 0;
                    continue;
                }
                pos_ = static_cast<size_t>(end - buffer_) + 1;
                skipping_ = false;
            }
        }
    }

  private:
    UniqueFd fd_;
    char buffer_[4096];
    size_t pos_ = 0;
    size_t fill_ = 0;
    bool skipping_ = false;
};

// Describes the unmapped pages from `page` up to `end`.
void DescribeFree(uintptr_t page, uintptr_t end, MEMORY_BASIC_INFORMATION* info) {
    info->BaseAddress = reinterpret_cast<LPVOID>(page);
    info->AllocationBase = nullptr;
    info->AllocationProtect = 0;
    info->RegionSize = end - page;
    info->State = MEM_FREE;
    info->Protect = PAGE_NOACCESS;
    info->Type = 0;
}

}  // namespace

bool QueryProcessMemory(const void* address, MEMORY_BASIC_INFORMATION* info) noexcept {
    const auto addr = reinterpret_cast<uintptr_t>(address);
    if (addr > kMaxUserAddress) return Fail(ERROR_INVALID_PARAMETER, false);
    const uintptr_t page = addr / PageSize() * PageSize();

    MapsReader maps;
    if (!maps.Ok()) return Fail(ErrorFromErrno(errno), false);

    Region prev;
    bool have_prev = false;
    uintptr_t allocation = 0;  // start of the allocation `prev` belongs to
    DWORD allocation_protect = 0;
    bool found = false;
    Region hit;
    for (const char* line = maps.Next(); line != nullptr; line = maps.Next()) {
        Region region;
        if (!ParseLine(line, &region) || region.start > kMaxUserAddress) continue;
        if (found) {
            // Extend the answer over the following mappings that look the same.
            if (!SameAllocation(hit, region) || region.protect != hit.protect ||
                region.state != hit.state || region.type != hit.type) {
                break;
            }
            hit.end = region.end;
            continue;
        }
        if (region.start > page) {
            // The page lies in the gap before this mapping.
            DescribeFree(page, region.start, info);
            return true;
        }
        if (!have_prev || !SameAllocation(prev, region)) {
            allocation = region.start;
            allocation_protect = region.state == MEM_RESERVE ? PAGE_NOACCESS : region.protect;
        }
        prev = region;
        have_prev = true;
        if (page < region.end) {
            found = true;
            hit = region;
        }
    }
    if (!found) {
        DescribeFree(page, kMaxUserAddress + 1, info);
        return true;
    }
    info->BaseAddress = reinterpret_cast<LPVOID>(page);
    info->AllocationBase = reinterpret_cast<LPVOID>(allocation);
    info->AllocationProtect = allocation_protect;
    info->RegionSize = (hit.end > kMaxUserAddress + 1 ? kMaxUserAddress + 1 : hit.end) - page;
    info->State = hit.state;
    info->Protect = hit.protect;
    info->Type = hit.type;
    return true;
}

}  // namespace win32::posix
