// SPDX-License-Identifier: MIT
#include "win32/posix/store_directory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "win32/posix/errors.h"
#include "win32/posix/fork_safe_global.h"
#include "win32/posix/syscalls.h"

namespace win32::posix {
namespace {

constexpr char kStoreEnv[] = "WIN32_OBJECTS_DIR";
constexpr char kSharedMemoryDir[] = "/dev/shm";
constexpr char kTempDir[] = "/tmp";
constexpr char kStoreLeaf[] = "/win32-objects";

// A process sweeps a store at its first creation there and then at every this many.
constexpr unsigned kCreatesPerSweep = 64;

// How many store directories a process keeps open.
constexpr size_t kMaxCachedStores = 8;

enum class StoreKind { kOverride, kShared, kPrivate };

struct CachedStore {
    std::string path;
    StoreKind kind = StoreKind::kOverride;
    dev_t dev = 0;
    ino_t ino = 0;
    std::shared_ptr<const UniqueFd> fd;
    unsigned creates = 0;
};

// The store directories this process has open, most recently opened last.
struct StoreCache {
    std::mutex mutex;
    std::vector<CachedStore> stores;
};

// Whether a directory with status `st` may hold our objects as a store of `kind`.
bool IsAcceptable(StoreKind kind, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return false;
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    // A directory that others may write to must be sticky, so that nobody removes or
    // replaces another user's files.
    const bool safe_to_share = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || sticky;
    switch (kind) {
        case StoreKind::kOverride:
            // As chosen by whoever set the variable: ours, root's, or sticky like /tmp.
            return safe_to_share && (st.st_uid == 0 || st.st_uid == ::geteuid() || sticky);
        case StoreKind::kShared:
            // Its owner could remove any name in it: only root may own the shared store.
            return safe_to_share && st.st_uid == 0;
        case StoreKind::kPrivate:
            return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    }
    return false;
}

mode_t ModeFor(StoreKind kind) {
    return kind == StoreKind::kShared ? 01777 : 0700;
}

// Opens (creating it first when `may_create`) the directory `path` as a store of `kind`.
DWORD OpenStoreDir(const std::string& path, StoreKind kind, bool may_create, CachedStore* out) {
    bool created = false;
    if (may_create) {
        if (Sys().mkdirat(AT_FDCWD, path.c_str(), ModeFor(kind)) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            return PathErrorFromErrno(errno);
        }
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = Sys().openat(AT_FDCWD, path.c_str(), flags, 0);
    if (fd < 0 && errno == EACCES && kind == StoreKind::kOverride) {
        // A store we may search but not list (another user's, opened to us): enough to
        // reach the objects, whose files then answer for themselves.
        fd = Sys().openat(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0) return StoreDirErrorFromErrno(errno);
    UniqueFd dir(fd);
    struct stat st;
    if (Sys().fstat(dir.Get(), &st) != 0) return ErrorFromErrno(errno);
    // mkdir() applied the umask; put back the mode the store needs.
    if (created && st.st_uid == ::geteuid() && (st.st_mode & 07777) != ModeFor(kind)) {
        if (Sys().fchmod(dir.Get(), ModeFor(kind)) != 0) return ErrorFromErrno(errno);
        st.st_mode = (st.st_mode & ~mode_t{07777}) | ModeFor(kind);
    }
    if (!IsAcceptable(kind, st)) return ERROR_ACCESS_DENIED;
    out->path = path;
    out->kind = kind;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->fd = std::make_shared<const UniqueFd>(std::move(dir));
    return ERROR_SUCCESS;
}

// Where the store is when WIN32_OBJECTS_DIR is not set: the shared store when it is fit to
// use (or we are root and may make it), else our private one.
DWORD DefaultStore(std::string* path, StoreKind* kind) {
    struct stat st;
    bool have_shm = Sys().fstatat(AT_FDCWD, kSharedMemoryDir, &st, 0) == 0;
    if (!have_shm && errno != ENOENT && errno != ENOTDIR) return ErrorFromErrno(errno);
    have_shm = have_shm && S_ISDIR(st.st_mode);
    const std::string base = std::string(have_shm ? kSharedMemoryDir : kTempDir) + kStoreLeaf;
    const bool root = ::geteuid() == 0;
    if (Sys().fstatat(AT_FDCWD, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Only root can change a directory that root owns, so this check holds.
        if (IsAcceptable(StoreKind::kShared, st) &&
            (root || ::faccessat(AT_FDCWD, base.c_str(), W_OK | X_OK, AT_EACCESS) == 0)) {
            *path = base;
            *kind = StoreKind::kShared;
            return ERROR_SUCCESS;
        }
    } else if (errno != ENOENT) {
        return ErrorFromErrno(errno);
    } else if (root) {
        *path = base;
        *kind = StoreKind::kShared;
        return ERROR_SUCCESS;
    }
    *path = base + "-" + std::to_string(::geteuid());
    *kind = StoreKind::kPrivate;
    return ERROR_SUCCESS;
}

// Opens the store at `path` (a root process that finds the shared store taken by another
// owner falls back to its private one, like everybody else).
DWORD OpenFresh(const std::string& path, StoreKind kind, CachedStore* out) {
    const bool may_create = kind != StoreKind::kShared || ::geteuid() == 0;
    DWORD error = OpenStoreDir(path, kind, may_create, out);
    if (error == ERROR_ACCESS_DENIED && kind == StoreKind::kShared) {
        error =
            OpenStoreDir(path + "-" + std::to_string(::geteuid()), StoreKind::kPrivate, true, out);
    }
    return error;
}

}  // namespace

void RaiseDescriptorLimit() noexcept {
    static const bool raised = [] {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        return true;
    }();
    (void)raised;
}

DWORD CurrentStore(std::shared_ptr<const UniqueFd>* out, bool* sweep_due) noexcept {
    RaiseDescriptorLimit();
    try {
        std::string path;
        StoreKind kind = StoreKind::kOverride;
        const char* env = std::getenv(kStoreEnv);
        if (env != nullptr && env[0] != '\0') {
            path = env;
        } else {
            const DWORD error = DefaultStore(&path, &kind);
            if (error != ERROR_SUCCESS) return error;
        }
        struct stat st;
        const bool exists = Sys().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) return ErrorFromErrno(errno);

        StoreCache& cache = ForkSafeGlobal<StoreCache>();
        std::lock_guard lock(cache.mutex);
        CachedStore* entry = nullptr;
        for (CachedStore& cached : cache.stores) {
            if (cached.path == path && cached.kind == kind) entry = &cached;
        }
        if (entry != nullptr && exists && entry->dev == st.st_dev && entry->ino == st.st_ino) {
            // The same directory: its mode is checked on every use, since it may change.
            if (!IsAcceptable(kind, st)) return ERROR_ACCESS_DENIED;
        } else {
            CachedStore fresh;
            const DWORD error = OpenFresh(path, kind, &fresh);
            if (error != ERROR_SUCCESS) return error;
            if (entry != nullptr) {
                *entry = std::move(fresh);
            } else {
                // Forget the stores used longest ago (tests go through many); a call still
                // working in one keeps its descriptor until it is done.
                if (cache.stores.size() >= kMaxCachedStores) {
                    cache.stores.erase(cache.stores.begin());
                }
                cache.stores.push_back(std::move(fresh));
                entry = &cache.stores.back();
            }
        }
        *out = entry->fd;
        if (sweep_due != nullptr) *sweep_due = entry->creates++ % kCreatesPerSweep == 0;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

void ForgetStores() noexcept {
    StoreCache& cache = ForkSafeGlobal<StoreCache>();
    std::lock_guard lock(cache.mutex);
    cache.stores.clear();
}

}  // namespace win32::posix
