// SPDX-License-Identifier: MIT
// The object store: each named object is one file in the store's directory. (Which
// directory, and whether it is trusted, is store_directory.cpp's.) The divisions of this file:
//
//   1. Limits and answers      constants, and the two answers besides error codes
//   2. Object files            what a file under an object's name must be to be taken
//   3. The lock protocol       a shared flock per holder; the exclusive one means "dead"
//   4. Open                    one attempt to open a live object by its file name
//   5. Sweep                   removing what dead processes and creators left behind
//   6. Create                  building a whole file under no name, then linking it in
//   7. Entry points            what object_store.h declares
#include "win32/posix/object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "win32/posix/deadline.h"
#include "win32/posix/errors.h"
#include "win32/posix/object_name.h"
#include "win32/posix/store_directory.h"
#include "win32/posix/syscalls.h"

namespace win32::posix {
namespace {

// ---- 1. Limits and answers -------------------------------------------------------------

// How often an open or create starts over after losing a race (a file unlinked or replaced
// between two steps) before it gives up. Each retry means another process made progress.
constexpr int kMaxAttempts = 1000;

// The largest object the store accepts; anything larger cannot be backed by memory anyway.
constexpr uint64_t kMaxObjectSize = uint64_t{1} << 46;

// The longest leaf an object file can hold in its header page.
constexpr size_t kMaxStoredLeaf = 1024;

// A sweep reads at most this many names of the store and examines at most kSweepBatch of
// them (a random run of them), so that its cost does not grow with a busy store.
constexpr size_t kSweepListing = 4096;
constexpr size_t kSweepBatch = 32;

// The random hex digits of a temporary name (128 bits).
constexpr size_t kTempNameDigits = 32;

// How long an opener waits for a moment's exclusive lock before it gives up: only a process
// stopped in the middle of removing a dead object holds it that long.
constexpr int64_t kLockPatienceMicroseconds = 2000000;

// The answers of the helpers below besides ERROR_SUCCESS and real error codes: the name no
// longer refers to the file at hand (a race lost), or the object is alive.
constexpr DWORD kNameGone = ~DWORD{0};
constexpr DWORD kAlive = ~DWORD{0} - 1;

uint64_t DataBytes(const ObjectHeader& header) {
    return header.kind == static_cast<uint32_t>(ObjectKind::kMapping)
               ? RoundUpToPages(header.object_size)
               : 0;
}

// A shortage of our own, which a caller meets again at its next step: never a reason to
// skip on, always one to stop at once.
bool IsShortage(DWORD error) {
    return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY ||
           error == ERROR_COMMITMENT_LIMIT;
}

// ---- 2. Object files -------------------------------------------------------------------

// Checks that the file open as `fd` is one of our objects and reads its header. The file is
// only read, never trusted beyond what is checked here.
DWORD CheckObjectFile(int fd, const ObjectName* name, ObjectHeader* header) {
    struct stat st;
    if (Sys().fstat(fd, &st) != 0) return ErrorFromErrno(errno);
    if (st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
    if (!S_ISREG(st.st_mode)) return ERROR_FILE_CORRUPT;

    ObjectHeader h;
    const ssize_t got = Sys().pread(fd, &h, sizeof h, 0);
    if (got < 0) return ErrorFromErrno(errno);
    if (static_cast<size_t>(got) != sizeof h) return ERROR_FILE_CORRUPT;
    if (h.magic != kObjectMagic || h.version != kObjectVersion) return ERROR_FILE_CORRUPT;
    if (h.header_size != PageSize()) return ERROR_FILE_CORRUPT;
    if (h.kind == static_cast<uint32_t>(ObjectKind::kEvent)) {
        if (h.object_size != 0 || h.protect != 0 || h.manual_reset > 1) return ERROR_FILE_CORRUPT;
    } else if (h.kind == static_cast<uint32_t>(ObjectKind::kMutex)) {
        if (h.object_size != 0 || h.protect != 0 || h.manual_reset != 0) return ERROR_FILE_CORRUPT;
    } else if (h.kind == static_cast<uint32_t>(ObjectKind::kMapping)) {
        if (h.object_size == 0 || h.object_size > kMaxObjectSize) return ERROR_FILE_CORRUPT;
        if (!IsValidSectionProtect(h.protect) || h.manual_reset > kReservedSection) {
            return ERROR_FILE_CORRUPT;
        }
    } else {
        return ERROR_FILE_CORRUPT;
    }
    if (static_cast<uint64_t>(st.st_size) != h.header_size + DataBytes(h)) {
        return ERROR_FILE_CORRUPT;
    }
    if (name != nullptr) {
        // The file must be the object it is taken for, not one whose name merely maps to
        // the same file name.
        uint32_t stored[2];
        ssize_t r = Sys().pread(fd, stored, sizeof stored, kNameOffset);
        if (r < 0) return ErrorFromErrno(errno);
        if (r != static_cast<ssize_t>(sizeof stored) || stored[0] != name->session ||
            stored[1] != name->leaf.size()) {
            return ERROR_FILE_CORRUPT;
        }
        char leaf[kMaxStoredLeaf];
        if (name->leaf.size() > sizeof leaf) return ERROR_FILE_CORRUPT;
        r = Sys().pread(fd, leaf, name->leaf.size(), kNameOffset + sizeof stored);
        if (r < 0) return ErrorFromErrno(errno);
        if (r != static_cast<ssize_t>(name->leaf.size()) ||
            std::memcmp(leaf, name->leaf.data(), name->leaf.size()) != 0) {
            return ERROR_FILE_CORRUPT;
        }
    }
    *header = h;
    return ERROR_SUCCESS;
}

// Why `file_name` could not be opened as a file: something that is no regular file sits
// under the name (a symbolic link, a directory, a socket...).
DWORD ClassifyUnopenable(int dir, const char* file_name, int open_errno) {
    struct stat st;
    if (Sys().fstatat(dir, file_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? kNameGone : ErrorFromErrno(errno);
    }
    if (st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
    if (S_ISREG(st.st_mode)) return ErrorFromErrno(open_errno);
    return ERROR_FILE_CORRUPT;
}

// Whether `file_name` still names the file open as `fd`: ERROR_SUCCESS, kNameGone, or the
// error that kept us from finding out.
DWORD NameRefersTo(int dir, const char* file_name, int fd) {
    struct stat by_fd;
    struct stat by_name;
    if (Sys().fstat(fd, &by_fd) != 0) return ErrorFromErrno(errno);
    if (by_fd.st_nlink == 0) return kNameGone;
    if (Sys().fstatat(dir, file_name, &by_name, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? kNameGone : ErrorFromErrno(errno);
    }
    return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino ? ERROR_SUCCESS
                                                                            : kNameGone;
}

int OpenFile(int dir, const char* file_name) {
    // O_NONBLOCK: opening a FIFO planted under the name must not wait for a writer.
    return Sys().openat(dir, file_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
}

// ---- 3. The lock protocol --------------------------------------------------------------

int Flock(int fd, int operation) {
    return RetryOnEintr([&] { return Sys().flock(fd, operation); });
}

// Takes the shared lock on `fd`, the file named `file_name`, waiting (not forever) for an
// exclusive holder to finish. kNameGone when the file lost its name meanwhile.
DWORD TakeSharedLock(int dir, const char* file_name, int fd) {
    int64_t waited = 0;
    for (int64_t pause = 10;; pause = pause < 1000 ? pause * 2 : pause) {
        if (Flock(fd, LOCK_SH | LOCK_NB) == 0) return ERROR_SUCCESS;
        if (errno != EWOULDBLOCK) return ErrorFromErrno(errno);
        const DWORD refers = NameRefersTo(dir, file_name, fd);
        if (refers != ERROR_SUCCESS) return refers;
        if (waited >= kLockPatienceMicroseconds) return ERROR_TIMEOUT;
        Pause(pause * 1000);
        waited += pause;
    }
}

// Removes `file_name`, open as `fd`, if nobody holds it. Returns kAlive when somebody does,
// ERROR_SUCCESS when it was dead and is gone, or an error.
DWORD RemoveIfDead(int dir, const char* file_name, int fd) {
    if (Flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? kAlive : ErrorFromErrno(errno);
    // While we hold the exclusive lock nobody else removes the file, and no other file can
    // be linked under the name, so the check and the unlink are one step.
    const DWORD refers = NameRefersTo(dir, file_name, fd);
    if (refers == kNameGone) return ERROR_SUCCESS;
    if (refers != ERROR_SUCCESS) return refers;
    if (Sys().unlinkat(dir, file_name, 0) != 0 && errno != ENOENT) return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

// ---- 4. Open ---------------------------------------------------------------------------

// Outcome of one attempt to open or create a name.
enum class Attempt { kDone, kRetry };

// One attempt to open the live object under `file_name`. On kDone, *error is the result.
Attempt TryOpen(int dir, const char* file_name, const ObjectName& name, ObjectKind kind,
                ObjectFiles* out, DWORD* error) {
    UniqueFd fd(OpenFile(dir, file_name));
    if (!fd.Valid()) {
        const int err = errno;
        if (err == ELOOP || err == EISDIR || err == ENXIO || err == EWOULDBLOCK) {
            *error = ClassifyUnopenable(dir, file_name, err);
            if (*error == kNameGone) return Attempt::kRetry;  // gone meanwhile
        } else {
            *error = ErrorFromErrno(err);
        }
        return Attempt::kDone;
    }

    ObjectHeader header;
    *error = CheckObjectFile(fd.Get(), &name, &header);
    if (*error != ERROR_SUCCESS) return Attempt::kDone;

    // Nobody holds the object if we can take the exclusive lock: it is dead.
    *error = RemoveIfDead(dir, file_name, fd.Get());
    if (*error != kAlive) {
        if (*error == ERROR_SUCCESS) *error = ERROR_FILE_NOT_FOUND;
        return Attempt::kDone;
    }
    // Alive, or being removed: the exclusive lock is only ever held for a moment, by whoever
    // found the object dead or closed its last handle. Wait for it to pass, then check that
    // the file was not removed meanwhile.
    *error = TakeSharedLock(dir, file_name, fd.Get());
    if (*error == ERROR_SUCCESS) *error = NameRefersTo(dir, file_name, fd.Get());
    if (*error == kNameGone) return Attempt::kRetry;
    if (*error != ERROR_SUCCESS) return Attempt::kDone;

    if (header.kind != static_cast<uint32_t>(kind)) {
        *error = ERROR_INVALID_HANDLE;
        return Attempt::kDone;
    }
    out->fd = std::move(fd);
    out->header = header;
    out->file_name = file_name;
    out->owner = ::getpid();
    return Attempt::kDone;
}

DWORD OpenIn(const std::shared_ptr<const UniqueFd>& dir, const std::string& file_name,
             const ObjectName& name, ObjectKind kind, ObjectFiles* out) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        DWORD error;
        if (TryOpen(dir->Get(), file_name.c_str(), name, kind, out, &error) == Attempt::kDone) {
            if (error == ERROR_SUCCESS) out->dir = dir;
            return error;
        }
    }
    return ERROR_GEN_FAILURE;
}

// ---- 5. Sweep --------------------------------------------------------------------------

// Whether `name` is one of the temporary names creators use: "t" and kTempNameDigits hex
// digits drawn at random.
bool IsTempName(const char* name) {
    if (name[0] != 't') return false;
    size_t i = 1;
    while (std::isxdigit(static_cast<unsigned char>(name[i])) != 0) ++i;
    return i == 1 + kTempNameDigits && name[i] == '\0';
}

// Whether `name` is one that StoreFileName gives ("s<session>-<escaped leaf>" or
// "h<session>-<digest>"), so that a sweep never takes another file kept in a shared
// directory for a damaged object.
bool IsObjectFileName(const char* name) {
    if (name[0] != 's' && name[0] != 'h') return false;
    size_t i = 1;
    while (name[i] >= '0' && name[i] <= '9') ++i;
    if (i == 1 || name[i] != '-') return false;
    const size_t leaf = ++i;
    for (; name[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (std::isalnum(c) == 0 && c != '_' && c != '$' && c != '-' && c != '%') return false;
    }
    return i > leaf;
}

// Whether the file open as `fd` is a regular file of ours: the only kind of entry a sweep
// or a creation may take for a damaged object and remove.
bool IsOwnRegularFile(int fd) {
    struct stat st;
    return Sys().fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Removes the damaged file of ours under `file_name` when nobody holds it (a peer that cut
// an object's file short, say), so that the name is not blocked for good. ERROR_SUCCESS
// when it is gone; ERROR_FILE_CORRUPT when it stays.
DWORD ReclaimDamaged(int dir, const char* file_name) {
    UniqueFd fd(OpenFile(dir, file_name));
    if (!fd.Valid() || !IsOwnRegularFile(fd.Get())) return ERROR_FILE_CORRUPT;
    const DWORD error = RemoveIfDead(dir, file_name, fd.Get());
    return error == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_FILE_CORRUPT;
}

// Removes the store entry `name` when it is a dead object of ours or the temporary file of
// a creator that died: a file nobody holds the lock on. Anything else is left alone.
DWORD SweepEntry(int dir, const char* name) {
    UniqueFd fd(OpenFile(dir, name));
    if (!fd.Valid()) return ErrorFromErrno(errno);
    if (IsTempName(name)) {
        // A creator locks its temporary file as soon as it has made it (and starts over if
        // the file was taken for dead in that moment), so one nobody holds is abandoned.
        struct stat st;
        if (Sys().fstat(fd.Get(), &st) != 0) return ErrorFromErrno(errno);
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return ERROR_SUCCESS;
    } else if (!IsObjectFileName(name)) {
        return ERROR_SUCCESS;
    } else {
        // A dead object, or a damaged file of ours that nobody holds: both go.
        ObjectHeader header;
        const DWORD error = CheckObjectFile(fd.Get(), nullptr, &header);
        if (error != ERROR_SUCCESS &&
            (error != ERROR_FILE_CORRUPT || !IsOwnRegularFile(fd.Get()))) {
            return IsShortage(error) ? error : ERROR_SUCCESS;
        }
    }
    const DWORD error = RemoveIfDead(dir, name, fd.Get());
    return error == kAlive ? ERROR_SUCCESS : error;
}

// Removes dead object files (names "s..." and "h...") and abandoned temporary files
// ("t...") from the store: what processes that ended without closing their handles, or in
// the middle of a creation, left behind. A bounded, randomly placed run of entries is
// examined, so every process's share of the work stays small however busy the store.
// Returns an error only for a shortage of our own, which the creation would meet next.
DWORD SweepStore(int dir) {
    UniqueFd listing(Sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!listing.Valid()) {
        const DWORD error = ErrorFromErrno(errno);
        return IsShortage(error) ? error : ERROR_SUCCESS;  // a store we may not list
    }
    DIR* stream = ::fdopendir(listing.Get());
    if (stream == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    listing.Release();  // owned by the stream now
    std::vector<std::string> names;
    try {
        while (names.size() < kSweepListing) {
            const struct dirent* entry = Sys().readdir(stream);
            if (entry == nullptr) break;
            const char first = entry->d_name[0];
            if (first != 's' && first != 'h' && first != 't') continue;
            if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
            names.emplace_back(entry->d_name);
        }
    } catch (const std::bad_alloc&) {
        ::closedir(stream);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ::closedir(stream);
    if (names.empty()) return ERROR_SUCCESS;

    const size_t start =
        (static_cast<size_t>(MonotonicNanoseconds()) ^ static_cast<size_t>(::getpid())) %
        names.size();
    const size_t count = names.size() < kSweepBatch ? names.size() : kSweepBatch;
    for (size_t i = 0; i < count; ++i) {
        const DWORD error = SweepEntry(dir, names[(start + i) % names.size()].c_str());
        if (IsShortage(error)) return error;
    }
    return ERROR_SUCCESS;
}

// ---- 6. Create -------------------------------------------------------------------------

// Gives the new file `fd` its contents: the header page, then (for a mapping) its data,
// every page reserved now when `commit` says so.
DWORD FillFile(int fd, const ObjectHeader& header, uint32_t initial_state, const ObjectName* name,
               Commit commit) {
    // The umask may have narrowed the mode; the owner needs both read and write.
    if (Sys().fchmod(fd, 0600) != 0) return ErrorFromErrno(errno);

    const auto total = static_cast<off_t>(header.header_size + DataBytes(header));
    int r = 0;
    if (commit == Commit::kAtCreation) {
        // Reserve every page now, so that touching a view never meets a full store.
        r = Sys().fallocate(fd, 0, 0, total) == 0 ? 0 : errno;
        if (r == EOPNOTSUPP) r = Sys().ftruncate(fd, total) == 0 ? 0 : errno;
    } else {
        r = Sys().ftruncate(fd, total) == 0 ? 0 : errno;
    }
    if (r != 0) return BackingErrorFromErrno(r);

    unsigned char page_start[kNameOffset + 2 * sizeof(uint32_t) + kMaxStoredLeaf] = {};
    std::memcpy(page_start, &header, sizeof header);
    std::memcpy(page_start + kEventStateOffset, &initial_state, sizeof initial_state);
    size_t used = kEventStateOffset + sizeof initial_state;
    if (name != nullptr) {
        const uint32_t stored[2] = {name->session, static_cast<uint32_t>(name->leaf.size())};
        std::memcpy(page_start + kNameOffset, stored, sizeof stored);
        std::memcpy(page_start + kNameOffset + sizeof stored, name->leaf.data(), name->leaf.size());
        used = kNameOffset + sizeof stored + name->leaf.size();
    }
    const ssize_t written = Sys().pwrite(fd, page_start, used, 0);
    if (written < 0) return ErrorFromErrno(errno);
    return static_cast<size_t>(written) == used ? ERROR_SUCCESS : ERROR_COMMITMENT_LIMIT;
}

// Makes an empty file under a temporary name ("t" and random hex digits, so that names
// planted in advance cannot block creation) and takes the shared lock on it. kNameGone when
// a sweeper took it for an abandoned one before we held it.
DWORD NewTempFile(int dir, UniqueFd* out, std::string* temp_name) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 100; ++i) {
        unsigned char random[kTempNameDigits / 2];
        if (RetryOnEintr([&] { return Sys().getrandom(random, sizeof random, 0); }) !=
            static_cast<ssize_t>(sizeof random)) {
            return ErrorFromErrno(errno);
        }
        char temp[2 + kTempNameDigits] = {'t'};
        for (size_t b = 0; b < sizeof random; ++b) {
            temp[1 + 2 * b] = kHex[random[b] >> 4];
            temp[2 + 2 * b] = kHex[random[b] & 0xF];
        }
        UniqueFd fd(
            Sys().openat(dir, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid()) {
            if (errno == EEXIST) continue;
            return ErrorFromErrno(errno);
        }
        DWORD error = TakeSharedLock(dir, temp, fd.Get());
        if (error == ERROR_SUCCESS) error = NameRefersTo(dir, temp, fd.Get());
        if (error == kNameGone) return error;
        if (error != ERROR_SUCCESS) {
            Sys().unlinkat(dir, temp, 0);
            return error;
        }
        *out = std::move(fd);
        *temp_name = temp;
        return ERROR_SUCCESS;
    }
    return ERROR_GEN_FAILURE;
}

// Creates the complete file of a new object in `dir`, held with the shared lock, under no
// name; or, where the file system cannot make unnamed files, under a temporary name
// returned in *temp_name (to be removed once the file is linked under its real name).
Attempt BuildFile(int dir, const ObjectHeader& header, uint32_t initial_state,
                  const ObjectName& name, Commit commit, UniqueFd* out, std::string* temp_name,
                  DWORD* error) {
    temp_name->clear();
    UniqueFd fd(Sys().openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.Valid()) {
        // Nobody else can reach an unnamed file, so this never waits.
        *error = Flock(fd.Get(), LOCK_SH) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        *error = NewTempFile(dir, &fd, temp_name);
        if (*error == kNameGone) return Attempt::kRetry;
    } else {
        *error = ErrorFromErrno(errno);
    }
    if (*error == ERROR_SUCCESS) *error = FillFile(fd.Get(), header, initial_state, &name, commit);
    if (*error != ERROR_SUCCESS) {
        if (!temp_name->empty()) Sys().unlinkat(dir, temp_name->c_str(), 0);
        temp_name->clear();
        return Attempt::kDone;
    }
    *out = std::move(fd);
    return Attempt::kDone;
}

// Links the unnamed file `fd` into `dir` as `file_name`. Fails with EEXIST when the name is
// taken.
int LinkFile(int fd, int dir, const std::string& temp_name, const char* file_name) {
    if (!temp_name.empty()) return Sys().linkat(dir, temp_name.c_str(), dir, file_name, 0);
    // Linking a descriptor directly needs a privilege; the /proc path does not.
    if (Sys().linkat(fd, "", dir, file_name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return Sys().linkat(AT_FDCWD, path, dir, file_name, AT_SYMLINK_FOLLOW);
}

// Takes back a creation that failed after its file got its name(s): removes them unless
// somebody already holds the object.
void Withdraw(int dir, int fd, const char* file_name, const std::string& temp_name) {
    if (Flock(fd, LOCK_EX | LOCK_NB) != 0) return;
    for (const char* name : {file_name, temp_name.c_str()}) {
        if (name[0] != '\0' && NameRefersTo(dir, name, fd) == ERROR_SUCCESS) {
            Sys().unlinkat(dir, name, 0);
        }
    }
}

// Whether a mapping of `bytes` committed at once could never be backed: more than the
// kernel lets anonymous shared memory grow to by default (half the memory) and the swap.
bool BeyondMemory(uint64_t bytes) {
    struct sysinfo info;
    if (Sys().sysinfo(&info) != 0) return false;
    const uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
    return bytes > (uint64_t{info.totalram} / 2 + uint64_t{info.totalswap}) * unit;
}

}  // namespace

// ---- 7. Entry points -------------------------------------------------------------------

void ObjectFiles::Release() noexcept {
    // Taking the exclusive lock in place of our shared one succeeds only when no other
    // handle holds the object: then ours is the last, and the name goes with it. (A failed
    // attempt may drop our shared lock; it is going anyway.) Whatever fails here leaves a
    // dead object, which the next use of its name or the next sweep removes.
    if (fd.Valid() && dir && owner == ::getpid() && Flock(fd.Get(), LOCK_EX | LOCK_NB) == 0 &&
        NameRefersTo(dir->Get(), file_name.c_str(), fd.Get()) == ERROR_SUCCESS) {
        Sys().unlinkat(dir->Get(), file_name.c_str(), 0);
    }
    fd.Reset();
    dir.reset();
}

DWORD ObjectFiles::OpenForView(UniqueFd* out) const noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd.Get());
    UniqueFd view(Sys().openat(AT_FDCWD, path, O_RDWR | O_CLOEXEC, 0));
    if (!view.Valid()) return ErrorFromErrno(errno);
    *out = std::move(view);
    return ERROR_SUCCESS;
}

bool IsValidSectionProtect(uint32_t protect) noexcept {
    switch (protect) {
        case PAGE_READONLY:
        case PAGE_READWRITE:
        case PAGE_WRITECOPY:
        case PAGE_EXECUTE_READ:
        case PAGE_EXECUTE_READWRITE:
        case PAGE_EXECUTE_WRITECOPY:
            return true;
        default:
            return false;
    }
}

size_t PageSize() noexcept {
    static const size_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<size_t>(size) : size_t{4096};
    }();
    return page;
}

void* MapHeaderPage(int fd, DWORD* error) noexcept {
    void* addr = Sys().mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        *error = ErrorFromErrno(errno);
        return nullptr;
    }
    return addr;
}

uint64_t RoundUpToPages(uint64_t size) noexcept {
    const uint64_t page = PageSize();
    if (size > UINT64_MAX - (page - 1)) return 0;
    return (size + page - 1) / page * page;
}

ObjectHeader NewHeader(ObjectKind kind) noexcept {
    ObjectHeader header{};
    header.magic = kObjectMagic;
    header.version = kObjectVersion;
    header.kind = static_cast<uint32_t>(kind);
    header.header_size = static_cast<uint32_t>(PageSize());
    return header;
}

DWORD OpenObject(const ObjectName& name, ObjectKind kind, ObjectFiles* out) noexcept {
    if (name.leaf.size() > kMaxStoredLeaf) return ERROR_FILENAME_EXCED_RANGE;
    try {
        std::string file_name;
        const DWORD name_error = StoreFileName(name, &file_name);
        if (name_error != ERROR_SUCCESS) return name_error;
        std::shared_ptr<const UniqueFd> dir;
        const DWORD error = CurrentStore(name.session, &dir);
        if (error != ERROR_SUCCESS) return error;
        return OpenIn(dir, file_name, name, kind, out);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD OpenObjectByName(LPCSTR name, ObjectKind kind, ObjectFiles* out) noexcept {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    ObjectName parsed;
    const DWORD error = ParseObjectName(name, &parsed);
    if (error != ERROR_SUCCESS) return error;
    return OpenObject(parsed, kind, out);
}

DWORD CreateObject(const ObjectName& name, const ObjectHeader& header, uint32_t initial_state,
                   ObjectFiles* out, bool* existed, const PrepareObject& prepare,
                   Commit commit) noexcept {
    if (header.object_size > kMaxObjectSize) return ERROR_NOT_ENOUGH_MEMORY;
    if (name.leaf.size() > kMaxStoredLeaf) return ERROR_FILENAME_EXCED_RANGE;
    try {
        std::string file_name;
        const DWORD name_error = StoreFileName(name, &file_name);
        if (name_error != ERROR_SUCCESS) return name_error;
        std::shared_ptr<const UniqueFd> dir_fd;
        bool sweep = false;
        DWORD error = CurrentStore(name.session, &dir_fd, &sweep);
        if (error != ERROR_SUCCESS) return error;
        const int dir = dir_fd->Get();
        // Creations now and then clear what crashed processes left in the store, so that
        // dead objects do not pile up even when their names are never used again.
        if (sweep && (error = SweepStore(dir)) != ERROR_SUCCESS) return error;
        const auto kind = static_cast<ObjectKind>(header.kind);
        for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
            error = OpenIn(dir_fd, file_name, name, kind, out);
            // A damaged file of ours that nobody holds gives the name up to the creation.
            if (error == ERROR_FILE_CORRUPT &&
                ReclaimDamaged(dir, file_name.c_str()) == ERROR_SUCCESS) {
                continue;
            }
            if (error != ERROR_FILE_NOT_FOUND) {
                *existed = error == ERROR_SUCCESS;
                return error;
            }

            // Built whole and held before it gets its name, so that it is never seen dead.
            UniqueFd fd;
            std::string temp_name;
            if (BuildFile(dir, header, initial_state, name, commit, &fd, &temp_name, &error) ==
                Attempt::kRetry) {
                continue;
            }
            if (error != ERROR_SUCCESS) return error;
            if (prepare && (error = prepare(fd.Get())) != ERROR_SUCCESS) {
                if (!temp_name.empty()) Sys().unlinkat(dir, temp_name.c_str(), 0);
                return error;
            }
            if (LinkFile(fd.Get(), dir, temp_name, file_name.c_str()) != 0) {
                const int link_errno = errno;
                if (!temp_name.empty()) Sys().unlinkat(dir, temp_name.c_str(), 0);
                if (link_errno == EEXIST) continue;  // somebody else was quicker: open theirs
                return ErrorFromErrno(link_errno);
            }
            if (!temp_name.empty() && Sys().unlinkat(dir, temp_name.c_str(), 0) != 0 &&
                errno != ENOENT) {
                error = ErrorFromErrno(errno);
                Withdraw(dir, fd.Get(), file_name.c_str(), temp_name);
                return error;
            }
            out->fd = std::move(fd);
            out->header = header;
            out->dir = std::move(dir_fd);
            out->file_name = file_name;
            out->owner = ::getpid();
            *existed = false;
            return ERROR_SUCCESS;
        }
        return ERROR_GEN_FAILURE;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD CreateUnnamedObject(const ObjectHeader& header, uint32_t initial_state, ObjectFiles* out,
                          const PrepareObject& prepare, Commit commit) noexcept {
    if (header.object_size > kMaxObjectSize) return ERROR_NOT_ENOUGH_MEMORY;
    RaiseDescriptorLimit();
    if (commit == Commit::kAtCreation && BeyondMemory(DataBytes(header))) {
        return ERROR_COMMITMENT_LIMIT;
    }
    UniqueFd fd(Sys().memfd_create("win32-object", MFD_CLOEXEC));
    if (!fd.Valid()) return ErrorFromErrno(errno);
    DWORD error = FillFile(fd.Get(), header, initial_state, nullptr, commit);
    if (error == ERROR_SUCCESS && prepare) error = prepare(fd.Get());
    if (error != ERROR_SUCCESS) return error;
    out->fd = std::move(fd);
    out->header = header;
    out->dir.reset();
    out->owner = ::getpid();
    return ERROR_SUCCESS;
}

}  // namespace win32::posix
