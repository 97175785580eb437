#include "win32/posix/object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "win32/posix/errors.h"
#include "win32/posix/object_name.h"
#include "win32/posix/syscalls.h"

namespace win32::posix {
namespace {

// The environment variable that moves the store, and where it is by default.
constexpr char kStoreEnv[] = "WIN32_OBJECTS_DIR";
constexpr char kSharedMemoryDir[] = "/dev/shm";
constexpr char kDefaultStore[] = "/dev/shm/win32-objects";
constexpr char kFallbackStore[] = "/tmp/win32-objects";

// How often an open or create starts over after losing a race (a file unlinked or replaced
// between two steps) before it gives up. Each retry means another process made progress.
constexpr int kMaxAttempts = 1000;

// The largest object the store accepts; anything larger cannot be backed by memory anyway.
constexpr uint64_t kMaxObjectSize = uint64_t{1} << 46;

// ---- The store directory ----

// How many store directories a process keeps open.
constexpr size_t kMaxCachedStores = 8;

struct CachedStore {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::shared_ptr<const UniqueFd> fd;
    bool swept = false;  // dead files left by earlier processes removed
};

std::mutex store_mutex;
std::vector<CachedStore>* store_cache = nullptr;  // never freed: used until the process ends

bool IsAcceptableStore(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return false;
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    // A directory that others may write to must be sticky, so that nobody removes or
    // replaces another user's files.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) return false;
    // Its owner can remove any entry; accept only ourselves or root as owner, or a sticky
    // directory like /tmp, where the worst its owner can do is delete names (an object file
    // is always checked to be ours before use, so no foreign file is ever trusted).
    return st.st_uid == 0 || st.st_uid == geteuid() || sticky;
}

DWORD OpenStoreDir(const std::string& path, bool shared, CachedStore* out) {
    bool created = false;
    if (Sys().mkdirat(AT_FDCWD, path.c_str(), shared ? 01777 : 0700) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
    }
    int fd =
        Sys().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno == EACCES) {
        fd = Sys().openat(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return ERROR_ACCESS_DENIED;
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
    }
    UniqueFd dir(fd);
    struct stat st;
    if (Sys().fstat(dir.Get(), &st) != 0) return ErrorFromErrno(errno);
    // mkdir() applied the umask; a machine-wide store must be open to every user.
    if (created && shared && st.st_uid == geteuid() && (st.st_mode & 07777) != 01777) {
        if (Sys().fchmod(dir.Get(), 01777) != 0) return ErrorFromErrno(errno);
        st.st_mode = (st.st_mode & ~mode_t{07777}) | 01777;
    }
    if (!IsAcceptableStore(st)) return ERROR_ACCESS_DENIED;
    out->path = path;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->fd = std::make_shared<const UniqueFd>(std::move(dir));
    return ERROR_SUCCESS;
}

// The directory of the current store. The environment is read on every call, so that a
// process (a test, say) can move to another store; each directory is opened and checked once
// and then used through its descriptor, unless it has been replaced since.
DWORD CurrentStore(std::shared_ptr<const UniqueFd>* out, bool* sweep = nullptr) {
    std::string path;
    bool shared = false;
    const char* env = std::getenv(kStoreEnv);
    if (env != nullptr && env[0] != '\0') {
        path = env;
    } else {
        struct stat st;
        const bool have_shm =
            Sys().fstatat(AT_FDCWD, kSharedMemoryDir, &st, 0) == 0 && S_ISDIR(st.st_mode);
        path = have_shm ? kDefaultStore : kFallbackStore;
        shared = true;
    }

    struct stat st;
    const bool exists = Sys().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    static const bool fork_safe = [] {
        // A child of fork() must not inherit the cache locked by a thread it does not have.
        ::pthread_atfork([] { store_mutex.lock(); }, [] { store_mutex.unlock(); },
                         [] { store_mutex.unlock(); });
        return true;
    }();
    (void)fork_safe;
    std::lock_guard lock(store_mutex);
    if (store_cache == nullptr) store_cache = new std::vector<CachedStore>();
    for (CachedStore& entry : *store_cache) {
        if (entry.path != path) continue;
        // The directory's mode is checked on every use, since it may have changed.
        if (exists && entry.dev == st.st_dev && entry.ino == st.st_ino && !IsAcceptableStore(st)) {
            return ERROR_ACCESS_DENIED;
        }
        if (!exists || entry.dev != st.st_dev || entry.ino != st.st_ino) {
            CachedStore fresh;
            const DWORD error = OpenStoreDir(path, shared, &fresh);
            if (error != ERROR_SUCCESS) return error;
            entry = std::move(fresh);
        }
        *out = entry.fd;
        if (sweep != nullptr) {
            *sweep = !entry.swept;
            entry.swept = true;
        }
        return ERROR_SUCCESS;
    }
    CachedStore fresh;
    const DWORD error = OpenStoreDir(path, shared, &fresh);
    if (error != ERROR_SUCCESS) return error;
    fresh.swept = sweep != nullptr;
    if (sweep != nullptr) *sweep = true;
    // Forget the stores used longest ago (tests go through many); a call still working in
    // one keeps its descriptor until it is done.
    if (store_cache->size() >= kMaxCachedStores) store_cache->erase(store_cache->begin());
    store_cache->push_back(std::move(fresh));
    *out = store_cache->back().fd;
    return ERROR_SUCCESS;
}

// ---- Object files ----

// The longest leaf an object file can hold in its header page.
constexpr size_t kMaxStoredLeaf = 1024;

uint64_t DataBytes(const ObjectHeader& header) {
    return header.kind == static_cast<uint32_t>(ObjectKind::kMapping)
               ? RoundUpToPages(header.object_size)
               : 0;
}

bool IsValidSectionProtect(uint32_t protect) {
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

// Checks that the file open as `fd` is one of our objects and reads its header. The file is
// only read, never trusted beyond what is checked here.
DWORD CheckObjectFile(int fd, const ObjectName* name, ObjectHeader* header) {
    struct stat st;
    if (Sys().fstat(fd, &st) != 0) return ErrorFromErrno(errno);
    if (st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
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
        if (!IsValidSectionProtect(h.protect) || h.manual_reset != 0) return ERROR_FILE_CORRUPT;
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
        if (Sys().pread(fd, stored, sizeof stored, kNameOffset) !=
                static_cast<ssize_t>(sizeof stored) ||
            stored[0] != name->session || stored[1] != name->leaf.size()) {
            return ERROR_FILE_CORRUPT;
        }
        char leaf[kMaxStoredLeaf];
        if (name->leaf.size() > sizeof leaf) return ERROR_FILE_CORRUPT;
        const auto length = static_cast<ssize_t>(name->leaf.size());
        if (Sys().pread(fd, leaf, name->leaf.size(), kNameOffset + sizeof stored) != length ||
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
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
    }
    if (st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
    if (S_ISREG(st.st_mode)) return ErrorFromErrno(open_errno);
    return ERROR_FILE_CORRUPT;
}

// Whether `file_name` still names the file open as `fd`.
bool NameRefersTo(int dir, const char* file_name, int fd) {
    struct stat by_fd;
    struct stat by_name;
    if (Sys().fstat(fd, &by_fd) != 0 || by_fd.st_nlink == 0) return false;
    if (Sys().fstatat(dir, file_name, &by_name, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

int OpenFile(int dir, const char* file_name) {
    // O_NONBLOCK: opening a FIFO planted under the name must not wait for a writer.
    return Sys().openat(dir, file_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
}

int Flock(int fd, int operation) {
    int r;
    do {
        r = Sys().flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

// How long an opener waits for a moment's exclusive lock before it gives up: only a process
// stopped in the middle of removing a dead object holds it that long.
constexpr int64_t kLockPatienceMicroseconds = 2000000;

// TakeSharedLock's answer when the file lost its name while it waited.
constexpr DWORD kLockGone = ~DWORD{0};

// Takes the shared lock on `fd`, the file named `file_name`, waiting (not forever) for an
// exclusive holder to finish.
DWORD TakeSharedLock(int dir, const char* file_name, int fd) {
    int64_t waited = 0;
    for (int64_t pause = 10;; pause = pause < 1000 ? pause * 2 : pause) {
        if (Flock(fd, LOCK_SH | LOCK_NB) == 0) return ERROR_SUCCESS;
        if (errno != EWOULDBLOCK) {
            return errno == ENOLCK ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno);
        }
        if (!NameRefersTo(dir, file_name, fd)) return kLockGone;
        if (waited >= kLockPatienceMicroseconds) return ERROR_TIMEOUT;
        ::usleep(static_cast<useconds_t>(pause));
        waited += pause;
    }
}

// Outcome of one attempt to open a name.
enum class Attempt { kDone, kRetry };

// One attempt to open the live object under `file_name`. On kDone, *error is the result.
Attempt TryOpen(int dir, const char* file_name, const ObjectName& name, ObjectKind kind,
                ObjectFiles* out, DWORD* error) {
    UniqueFd fd(OpenFile(dir, file_name));
    if (!fd.Valid()) {
        const int err = errno;
        if (err == ENOENT) {
            *error = ERROR_FILE_NOT_FOUND;
        } else if (err == EACCES || err == EPERM) {
            *error = ERROR_ACCESS_DENIED;
        } else if (err == ELOOP || err == EISDIR || err == ENXIO || err == EWOULDBLOCK) {
            *error = ClassifyUnopenable(dir, file_name, err);
            if (*error == ERROR_FILE_NOT_FOUND) return Attempt::kRetry;  // gone meanwhile
        } else {
            *error = ErrorFromErrno(err);
        }
        return Attempt::kDone;
    }

    ObjectHeader header;
    *error = CheckObjectFile(fd.Get(), &name, &header);
    if (*error != ERROR_SUCCESS) return Attempt::kDone;

    // Nobody holds the object if we can take the exclusive lock: it is dead.
    if (Flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
        // While we hold the exclusive lock nobody else removes the file, and no other file
        // can be linked under the name, so the check and the unlink are one step.
        if (NameRefersTo(dir, file_name, fd.Get())) Sys().unlinkat(dir, file_name, 0);
        *error = ERROR_FILE_NOT_FOUND;
        return Attempt::kDone;
    }
    if (errno != EWOULDBLOCK) {
        *error = errno == ENOLCK ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno);
        return Attempt::kDone;
    }
    // Alive, or being removed: the exclusive lock is only ever held for a moment, by whoever
    // found the object dead or closed its last handle. Wait for it to pass, then check that
    // the file was not removed meanwhile.
    *error = TakeSharedLock(dir, file_name, fd.Get());
    if (*error == kLockGone) return Attempt::kRetry;
    if (*error != ERROR_SUCCESS) return Attempt::kDone;
    if (!NameRefersTo(dir, file_name, fd.Get())) return Attempt::kRetry;

    if (header.kind != static_cast<uint32_t>(kind)) {
        *error = ERROR_INVALID_HANDLE;
        return Attempt::kDone;
    }
    UniqueFd map(OpenFile(dir, file_name));
    if (!map.Valid()) {
        if (errno == ENOENT) return Attempt::kRetry;
        *error = ErrorFromErrno(errno);
        return Attempt::kDone;
    }
    if (!NameRefersTo(dir, file_name, map.Get())) return Attempt::kRetry;
    out->lock = std::move(fd);
    out->map = std::move(map);
    out->header = header;
    out->file_name = file_name;
    out->owner = ::getpid();
    *error = ERROR_SUCCESS;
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

// Removes the dead object files of the store: what processes that ended without closing
// their handles left behind. Files that are no valid object are left alone.
void SweepStore(int dir) {
    UniqueFd listing(Sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!listing.Valid()) return;
    DIR* stream = ::fdopendir(listing.Get());
    if (stream == nullptr) return;
    listing.Release();  // owned by the stream now
    while (const struct dirent* entry = ::readdir(stream)) {
        // Only published objects ("s..."); temporary files are their creators' business.
        if (entry->d_name[0] != 's') continue;
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        UniqueFd fd(OpenFile(dir, entry->d_name));
        ObjectHeader header;
        if (!fd.Valid() || CheckObjectFile(fd.Get(), nullptr, &header) != ERROR_SUCCESS) continue;
        if (Flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (NameRefersTo(dir, entry->d_name, fd.Get())) Sys().unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(stream);
}

// Creates a complete, unlinked object file in `dir`. When the file system cannot make an
// unnamed file, the file gets a temporary name, returned in *temp_name (to be removed once
// the file is linked under its real name).
DWORD BuildFile(int dir, const ObjectHeader& header, uint32_t initial_state, const ObjectName* name,
                UniqueFd* out, std::string* temp_name) {
    temp_name->clear();
    UniqueFd fd(Sys().openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return ErrorFromErrno(errno);
        }
        static std::atomic<unsigned> counter{0};
        for (int i = 0; i < 100 && !fd.Valid(); ++i) {
            char temp[64];
            std::snprintf(temp, sizeof temp, "t%ld-%u", static_cast<long>(::getpid()),
                          counter.fetch_add(1));
            fd.Reset(
                Sys().openat(dir, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd.Valid()) {
                *temp_name = temp;
            } else if (errno != EEXIST) {
                return ErrorFromErrno(errno);
            }
        }
        if (!fd.Valid()) return ERROR_GEN_FAILURE;
    }
    auto fail = [&](DWORD error) {
        if (!temp_name->empty()) Sys().unlinkat(dir, temp_name->c_str(), 0);
        temp_name->clear();
        return error;
    };
    // The umask may have narrowed the mode; the owner needs both read and write.
    if (Sys().fchmod(fd.Get(), 0600) != 0) return fail(ErrorFromErrno(errno));

    const uint64_t total = header.header_size + DataBytes(header);
    // Reserve every page now, so that touching a view never meets a full file system.
    int r = Sys().fallocate(fd.Get(), 0, 0, static_cast<off_t>(total)) == 0 ? 0 : errno;
    if (r == EOPNOTSUPP || r == EINVAL) {
        r = Sys().ftruncate(fd.Get(), static_cast<off_t>(total)) == 0 ? 0 : errno;
    }
    if (r != 0) {
        // A memory-backed object that does not fit is out of memory, as Windows reports it.
        const bool no_room = r == ENOSPC || r == EFBIG || r == EDQUOT || r == ENOMEM;
        return fail(no_room ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(r));
    }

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
    if (Sys().pwrite(fd.Get(), page_start, used, 0) != static_cast<ssize_t>(used)) {
        return fail(errno == 0 ? ERROR_GEN_FAILURE : ErrorFromErrno(errno));
    }
    *out = std::move(fd);
    return ERROR_SUCCESS;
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

}  // namespace

void ObjectFiles::Release() noexcept {
    // Taking the exclusive lock in place of our shared one succeeds only when no other
    // handle holds the object: then ours is the last, and the name goes with it. (A failed
    // attempt may drop our shared lock; it is going anyway.)
    if (lock.Valid() && dir && owner == ::getpid() && Flock(lock.Get(), LOCK_EX | LOCK_NB) == 0 &&
        NameRefersTo(dir->Get(), file_name.c_str(), lock.Get())) {
        Sys().unlinkat(dir->Get(), file_name.c_str(), 0);
    }
    lock.Reset();
    map.Reset();
    dir.reset();
}

size_t PageSize() noexcept {
    static const size_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<size_t>(size) : size_t{4096};
    }();
    return page;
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
        const DWORD error = CurrentStore(&dir);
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
                   ObjectFiles* out, bool* existed, const PrepareObject& prepare) noexcept {
    if (header.object_size > kMaxObjectSize) return ERROR_NOT_ENOUGH_MEMORY;
    if (name.leaf.size() > kMaxStoredLeaf) return ERROR_FILENAME_EXCED_RANGE;
    try {
        std::string file_name;
        const DWORD name_error = StoreFileName(name, &file_name);
        if (name_error != ERROR_SUCCESS) return name_error;
        std::shared_ptr<const UniqueFd> dir_fd;
        bool sweep = false;
        DWORD error = CurrentStore(&dir_fd, &sweep);
        if (error != ERROR_SUCCESS) return error;
        const int dir = dir_fd->Get();
        // A process's first creation in a store clears what crashed processes left there,
        // so that dead objects do not pile up even when their names are never used again.
        if (sweep) SweepStore(dir);
        const auto kind = static_cast<ObjectKind>(header.kind);
        for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
            error = OpenIn(dir_fd, file_name, name, kind, out);
            if (error != ERROR_FILE_NOT_FOUND) {
                *existed = error == ERROR_SUCCESS;
                return error;
            }

            UniqueFd fd;
            std::string temp_name;
            error = BuildFile(dir, header, initial_state, &name, &fd, &temp_name);
            if (error != ERROR_SUCCESS) return error;
            // Hold the object before it gets its name, so that it is never seen dead.
            if (Flock(fd.Get(), LOCK_SH) != 0) {
                error = ErrorFromErrno(errno);
                if (!temp_name.empty()) Sys().unlinkat(dir, temp_name.c_str(), 0);
                return error;
            }
            if (prepare) {
                error = prepare(fd.Get());
                if (error != ERROR_SUCCESS) {
                    if (!temp_name.empty()) Sys().unlinkat(dir, temp_name.c_str(), 0);
                    return error;
                }
            }
            const int linked = LinkFile(fd.Get(), dir, temp_name, file_name.c_str());
            const int link_errno = errno;
            if (!temp_name.empty()) Sys().unlinkat(dir, temp_name.c_str(), 0);
            if (linked != 0) {
                if (link_errno == EEXIST) continue;  // somebody else was quicker: open theirs
                return ErrorFromErrno(link_errno);
            }
            UniqueFd map(OpenFile(dir, file_name.c_str()));
            if (!map.Valid() || !NameRefersTo(dir, file_name.c_str(), map.Get())) continue;
            out->lock = std::move(fd);
            out->map = std::move(map);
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
                          const PrepareObject& prepare) noexcept {
    if (header.object_size > kMaxObjectSize) return ERROR_NOT_ENOUGH_MEMORY;
    try {
        std::shared_ptr<const UniqueFd> dir;
        DWORD error = CurrentStore(&dir);
        if (error != ERROR_SUCCESS) return error;
        UniqueFd fd;
        std::string temp_name;
        error = BuildFile(dir->Get(), header, initial_state, nullptr, &fd, &temp_name);
        if (error != ERROR_SUCCESS) return error;
        if (!temp_name.empty()) Sys().unlinkat(dir->Get(), temp_name.c_str(), 0);
        if (prepare) {
            error = prepare(fd.Get());
            if (error != ERROR_SUCCESS) return error;
        }
        out->lock.Reset();
        out->map = std::move(fd);
        out->header = header;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace win32::posix
