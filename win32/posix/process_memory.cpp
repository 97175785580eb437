// VirtualQuery for memory outside our views, from the kernel's list of the process's
// mappings (/proc/self/maps). The Linux notions are mapped onto the Windows ones:
//   - a gap between mappings is free memory (MEM_FREE);
//   - a mapping without access is reserved address space (MEM_RESERVE);
//   - anything else is committed: a private file mapping (a program or library) is an
//     image, a shared one a mapped file, anonymous memory private;
//   - the consecutive mappings of one file form one allocation, as an image's sections do.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "win32/posix/errors.h"
#include "win32/posix/object_store.h"
#include "win32/posix/unique_fd.h"
#include "win32/posix/views.h"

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

const char* ParseHex(const char* p, uint64_t* value) {
    uint64_t v = 0;
    for (;; ++p) {
        const char c = *p;
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            break;
        }
        v = v * 16 + digit;
    }
    *value = v;
    return p;
}

const char* ParseDecimal(const char* p, uint64_t* value) {
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    *value = v;
    return p;
}

// Parses one line: "start-end perms offset major:minor inode [path]".
bool ParseLine(const char* line, Region* region) {
    uint64_t start, end, offset, major, minor, inode;
    const char* p = ParseHex(line, &start);
    if (*p++ != '-') return false;
    p = ParseHex(p, &end);
    if (*p++ != ' ') return false;
    if (std::strlen(p) < 5 || p[4] != ' ') return false;
    const bool r = p[0] == 'r', w = p[1] == 'w', x = p[2] == 'x', shared = p[3] == 's';
    p += 5;
    p = ParseHex(p, &offset);
    if (*p++ != ' ') return false;
    p = ParseHex(p, &major);
    if (*p++ != ':') return false;
    p = ParseHex(p, &minor);
    if (*p++ != ' ') return false;
    ParseDecimal(p, &inode);

    region->start = static_cast<uintptr_t>(start);
    region->end = static_cast<uintptr_t>(end);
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
    MapsReader() : fd_(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC)) {}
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
            const ssize_t got = ::read(fd_.Get(), buffer_ + fill_, sizeof buffer_ - 1 - fill_);
            if (got < 0 && errno == EINTR) continue;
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
