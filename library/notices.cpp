// SPDX-License-Identifier: MIT
#include "library/notices.h"

#include <cstdarg>
#include <cstdio>

#include "channel/share_names.h"

namespace share_library {
namespace {

// Whether the system refused the file share for want of memory (or of room in
// the file system that backs it), as a size too large for the machine gets.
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

}  // namespace

Notices::Notices(Sink sink, void* context, const char* program)
    : sink_(sink), context_(context), program_(program != nullptr ? program : "share-server") {}

void Notices::Say(const char* format, ...) const {
    // Measured first: a notice may carry a path of any length.
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    if (sink_ != nullptr) {
        sink_(context_, text.c_str());
    } else {
        std::fprintf(stderr, "%s: %s\n", program_.c_str(), text.c_str());
    }
}

void Notices::Failure(const char* what, const char* name, DWORD error) const {
    Say("%s \"%s\" failed: error %lu", what, name, static_cast<unsigned long>(error));
}

bool Notices::ShareFailure(const char* what, std::uint64_t size, DWORD error) const {
    if (!IsOutOfMemory(error)) {
        Failure(what, SHARE_FILE_SHARE_NAME, error);
        return false;
    }
    Say("a file share of %llu bytes does not fit in memory (%s failed: error %lu); give a "
        "smaller size",
        static_cast<unsigned long long>(size), what, static_cast<unsigned long>(error));
    return true;
}

void Notices::ReplyNotTaken() const {
    Say("a reply was not taken; its client has gone");
}

}  // namespace share_library
