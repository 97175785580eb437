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
constexpr char kRuntimeEnv[] = "XDG_RUNTIME_DIR";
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

// The store directories this process has open, most recently opened last, and the refused
// ones it has told of.
struct StoreCache {
    std::mutex mutex;
    std::vector<CachedStore> stores;
    std::vector<std::string> reported;
};

// Where a name's store is to be, before it is opened.
struct StoreChoice {
    std::string path;
    StoreKind kind = StoreKind::kOverride;
    // The user's store outside a runtime directory, which another user could have made.
    bool fallback = false;
};

// A directory that others may write to must be sticky, so that nobody removes or replaces
// another user's files.
bool SafeToShare(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The owner of a directory may remove any name in it: a store given by WIN32_OBJECTS_DIR
// must be ours or root's.
bool OwnedByUsOrRoot(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// Whether a directory with status `st` may hold our objects as a store of `kind`.
bool IsAcceptable(StoreKind kind, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return false;
    switch (kind) {
        case StoreKind::kOverride:
            return SafeToShare(st) && OwnedByUsOrRoot(st);
        case StoreKind::kShared:
            return SafeToShare(st) && st.st_uid == 0;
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
        // A store we may search but not list (root's, opened to us): enough to reach the
        // objects, whose files then answer for themselves.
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

// Whether `path` is a real directory of ours that nobody else may write to (with
// `exact_mode`, one of exactly that mode).
bool IsOwnDirectory(const char* path, mode_t exact_mode = 0) {
    struct stat st;
    if (path == nullptr || path[0] != '/') return false;
    if (Sys().fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return exact_mode != 0 ? (st.st_mode & 07777) == exact_mode : (st.st_mode & 022) == 0;
}

// The user's store: in the runtime directory, else the fallback beside the machine-wide one.
StoreChoice UserStore() {
    const std::string uid = std::to_string(::geteuid());
    StoreChoice choice;
    choice.kind = StoreKind::kPrivate;
    const char* runtime = std::getenv(kRuntimeEnv);
    if (IsOwnDirectory(runtime)) {
        choice.path = std::string(runtime) + kStoreLeaf;
        return choice;
    }
    // What pam_systemd makes at login, there for cron jobs, su and services too.
    const std::string run_user = "/run/user/" + uid;
    if (IsOwnDirectory(run_user.c_str(), 0700)) {
        choice.path = run_user + kStoreLeaf;
        return choice;
    }
    struct stat st;
    const bool have_shm =
        Sys().fstatat(AT_FDCWD, kSharedMemoryDir, &st, 0) == 0 && S_ISDIR(st.st_mode);
    choice.path = std::string(have_shm ? kSharedMemoryDir : kTempDir) + kStoreLeaf + "-" + uid;
    choice.fallback = true;
    return choice;
}

// The store of Global names: the machine-wide one when it is fit to use (or we are root
// and may make it), else the user's own.
DWORD GlobalStore(StoreChoice* choice) {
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
            choice->path = base;
            choice->kind = StoreKind::kShared;
            return ERROR_SUCCESS;
        }
    } else if (errno != ENOENT) {
        return ErrorFromErrno(errno);
    } else if (root) {
        choice->path = base;
        choice->kind = StoreKind::kShared;
        return ERROR_SUCCESS;
    }
    *choice = UserStore();
    return ERROR_SUCCESS;
}

// Why the directory `path` named by WIN32_OBJECTS_DIR is not fit to be a store, in words.
std::string OverrideRefusal(const std::string& path) {
    struct stat st;
    if (Sys().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return "it cannot be opened";
    }
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    if (!OwnedByUsOrRoot(st)) {
        return "it belongs to another user (uid " + std::to_string(st.st_uid) +
               "), who could remove or replace any object in it; use a directory of "
               "this user's or of root's";
    }
    if (!SafeToShare(st)) return "others may write to it and it is not sticky";
    return "it cannot be opened";
}

// Tells once per process and path why a store was refused, since an error code alone
// cannot say which directory to look at or what to do.
void ReportRefusal(StoreCache& cache, const StoreChoice& choice) {
    for (const std::string& told : cache.reported) {
        if (told == choice.path) return;
    }
    if (cache.reported.size() < kMaxCachedStores) cache.reported.push_back(choice.path);
    std::string line;
    if (choice.kind == StoreKind::kOverride) {
        line = "win32: WIN32_OBJECTS_DIR=" + choice.path +
               " is not used: " + OverrideRefusal(choice.path) + "\n";
    } else {
        const std::string uid = std::to_string(::geteuid());
        line = "win32: the object store " + choice.path +
               " is not used: it is not a directory of this user's alone (another user may "
               "have made it). Log in (so that /run/user/" +
               uid + " exists), or set WIN32_OBJECTS_DIR to a directory of your own\n";
    }
    (void)Sys().write(STDERR_FILENO, line.data(), line.size());
}

// Opens the store chosen (a root process that finds the machine-wide store taken by another
// owner goes to its own store, like everybody else).
DWORD OpenFresh(StoreCache& cache, const StoreChoice& choice, CachedStore* out) {
    const bool may_create = choice.kind != StoreKind::kShared || ::geteuid() == 0;
    DWORD error = OpenStoreDir(choice.path, choice.kind, may_create, out);
    if (error == ERROR_ACCESS_DENIED && choice.kind == StoreKind::kShared) {
        const StoreChoice own = UserStore();
        error = OpenStoreDir(own.path, own.kind, true, out);
        if (error == ERROR_ACCESS_DENIED) ReportRefusal(cache, own);
        return error;
    }
    if (error == ERROR_ACCESS_DENIED && (choice.fallback || choice.kind == StoreKind::kOverride)) {
        ReportRefusal(cache, choice);
    }
    return error;
}

// The store of the names of `session`, before it is opened.
DWORD ChooseStore(unsigned session, StoreChoice* choice) {
    const char* env = std::getenv(kStoreEnv);
    if (env != nullptr && env[0] != '\0') {
        choice->path = env;
        return ERROR_SUCCESS;
    }
    if (session == 0) return GlobalStore(choice);
    *choice = UserStore();
    return ERROR_SUCCESS;
}

}  // namespace

void RaiseDescriptorLimit() noexcept {
    static const bool raised = [] {
        struct rlimit limit;
        if (Sys().getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            Sys().setrlimit(RLIMIT_NOFILE, &limit);
        }
        return true;
    }();
    (void)raised;
}

DWORD StorePath(unsigned session, std::string* path) noexcept {
    try {
        StoreChoice choice;
        const DWORD error = ChooseStore(session, &choice);
        if (error == ERROR_SUCCESS) *path = std::move(choice.path);
        return error;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD CurrentStore(unsigned session, std::shared_ptr<const UniqueFd>* out,
                   bool* sweep_due) noexcept {
    RaiseDescriptorLimit();
    try {
        StoreChoice choice;
        const DWORD chosen = ChooseStore(session, &choice);
        if (chosen != ERROR_SUCCESS) return chosen;
        const std::string& path = choice.path;
        const StoreKind kind = choice.kind;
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
            if (!IsAcceptable(kind, st)) {
                if (choice.fallback || kind == StoreKind::kOverride) ReportRefusal(cache, choice);
                return ERROR_ACCESS_DENIED;
            }
        } else {
            CachedStore fresh;
            const DWORD error = OpenFresh(cache, choice, &fresh);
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
